/*
 * Stores one memory: it gathers the text and options into a JSON body, posts it, and explains the
 * answer. Empty content and an unknown visibility are refused before the request is sent. A
 * conflict over the namespace gets its own error with suggestions, other failures go the common
 * way, and a success is reported either as newly stored or as already known.
 */
#include <cstdio>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "exits/exits.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// One list serves both the flag's help text and the check in the handler, so the two cannot drift
// apart.
const std::vector<std::string>& visibilityChoices() {
  static const std::vector<std::string> choices = {"agent-private", "user-private", "team",
                                                   "org-public"};
  return choices;
}

std::string twoDecimals(double v) {
  char buf[64];
  // snprintf keeps within the buffer and ends it with a null, cutting off a number too long to
  // fit. A similarity of 0.876 becomes "0.88".
  std::snprintf(buf, sizeof buf, "%.2f", v);
  return buf;
}

// The error for a 409 answer: the namespace asked for resembles existing
// ones, which the message lists with their similarity.
Error namespaceConflict(const api::Response& resp) {
  // Stays null if parsing throws. The message then names the requested namespace as "?" and leaves
  // out the list of existing ones.
  json doc;
  try {
    doc = resp.JSON();
  } catch (const Error&) {
    // An unreadable body still gets the explanation, without names.
  }
  const json& detail = api::getObject(doc, "detail");
  std::string msg = "Namespace " +
                    util::Quote(orDefault(api::getString(detail, "requested"), "?")) +
                    " looks like one you already have.";
  const json& suggested = api::getArray(detail, "suggested");
  // Skipped when there are no suggestions, so the message has no dangling "Existing:". With one of
  // similarity 0.912 it adds a part like "Existing: work (0.91)."
  if (!suggested.empty()) {
    std::vector<std::string> names;
    for (const json& s : suggested) {
      names.push_back(shownLine(api::getString(s, "namespace")) + " (" +
                      twoDecimals(api::getDouble(s, "similarity")) + ")");
    }
    msg += " Existing: " + util::Join(names, ", ") + ".";
  }
  msg += " Re-run with -n <existing namespace>, or --force to create it anyway.";
  return exits::New(msg, exits::kConflict);
}

// Holds the parsed flags between parsing and running. Apart from the content type, empty strings
// and an empty tag list stand for "not given" and are left out of the request.
struct rememberOptions {
  std::string namespace_;
  std::string contentType = "text";
  std::vector<std::string> tags;
  long long ttl = 0;
  std::string visibility;
  std::string team;
  std::string session;
  std::string occurredAt;
  bool force = false;
  bool asJSON = false;
};

}  // namespace

std::unique_ptr<Command> newRememberCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "remember [text...]", "Store a memory.",
      "Store a memory. Reads stdin when the text is `-`, or when stdin is a pipe.\n"
      "\n"
      "  zindle remember \"we deploy through ArgoCD only\" --tag deploy\n"
      "  git log -1 --format=%B | zindle remember - -n project:zindle\n"
      "\n"
      "Without -n, Zindle files the memory by topic.");
  auto o = std::make_shared<rememberOptions>();
  cmd->StringFlag(&o->namespace_, "namespace", 'n',
                  "Target namespace. Omit it and Zindle files the memory by topic.");
  cmd->StringFlag(&o->contentType, "type", 0, "Content type.");
  cmd->StringArrayFlag(&o->tags, "tag", 0, "Tag the memory. Repeatable.");
  cmd->IntFlag(&o->ttl, "ttl", 0, "Expire after N seconds (min 60, max 1 year).");
  cmd->StringFlag(
      &o->visibility, "visibility", 0,
      "Who can read it: " + util::Join(visibilityChoices(), ", ") + ". Default user-private.");
  cmd->StringFlag(&o->team, "team", 0, "Team id. Required with --visibility team.");
  cmd->StringFlag(&o->session, "session", 0, "Session id, to group a run's memories.");
  cmd->StringFlag(&o->occurredAt, "occurred-at", 0,
                  "ISO-8601 time the content happened, when that is not now.");
  cmd->BoolFlag(&o->force, "force", 0,
                "Accept a namespace that resembles an existing one. Does not bypass content "
                "dedup.");
  cmd->BoolFlag(&o->asJSON, "json", 0, "Print the raw response.");

  cmd->run = [&g, o](Command& self, const std::vector<std::string>& args) {
    // Credentials come before the content, so a failure there ends the command before standard
    // input is read.
    config::Credentials creds = api::RequireCreds(g.env);
    const std::string content = readContent(args);
    if (content.empty()) {
      throw exits::New("Nothing to store. Pass the text, or pipe it in.", exits::kUsage);
    }

    json body = json::object();
    body["content"] = content;
    body["content_type"] = o->contentType;
    if (!o->namespace_.empty()) body["namespace"] = o->namespace_;
    // The nested braces build an object, so two tags are sent as {"tags": ["a", "b"]} under
    // metadata.
    if (!o->tags.empty()) body["metadata"] = json{{"tags", o->tags}};
    // Tests whether the flag was given, not its value: `--ttl 0` is sent as 0 instead of being
    // mistaken for the default.
    if (self.Changed("ttl")) body["ttl_seconds"] = o->ttl;
    if (!o->visibility.empty()) {
      oneOf(o->visibility, visibilityChoices(), "--visibility");
      body["visibility"] = o->visibility;
    }
    if (!o->team.empty()) body["team_id"] = o->team;
    if (!o->session.empty()) body["session_id"] = o->session;
    if (!o->occurredAt.empty()) body["occurred_at"] = o->occurredAt;
    // This lets a similar namespace through, but the answer may still say the content was
    // deduplicated, which is handled below.
    if (o->force) body["allow_duplicate"] = true;

    const api::Response resp = api::Post(creds, "/api/v1/memories", body, std::chrono::seconds(30));
    // Must come before the general status test, which would also catch 409 and lose the
    // suggestions and the conflict exit code.
    if (resp.Status == 409) throw namespaceConflict(resp);
    if (resp.Status != 200 && resp.Status != 201) throw api::Fail(resp, "POST /api/v1/memories");
    if (wantsJSON(o->asJSON)) {
      emitRaw(resp.Body);
      return;
    }

    const json doc = decodeObject(resp);
    const std::string id = shownLine(api::getString(doc, "memory_id"));
    const std::string ns = shownLine(api::getString(doc, "namespace"));
    const json& dedup = api::getObject(doc, "dedup");
    // A success status does not prove that something new was stored. When the service reports a
    // duplicate, the ID and namespace printed belong to the memory it kept.
    if (api::getBool(dedup, "deduplicated")) {
      std::string kind = orDefault(shownLine(api::getString(dedup, "kind")), "duplicate");
      auto similarity = dedup.find("similarity");
      // The similarity is added only when it is a number, so a missing one is not shown as 0.00.
      // With no kind and a similarity of 0.97 the text reads "duplicate, similarity 0.97".
      if (similarity != dedup.end() && similarity->is_number()) {
        kind += ", similarity " + twoDecimals(similarity->get<double>());
      }
      render::Warn("Already known (" + kind +
                   ") — kept the existing memory, nothing new was stored.");
      render::Echo("  " + id + "  " + ns);
      return;
    }
    render::Success("Stored in " + ns);
    render::Echo("  " + id);
  };
  return cmd;
}

}  // namespace zindle::cli
