/*
 * Builds the `recall` and `ls` commands, two front ends to one search request. Each builder keeps
 * its options in a shared_ptr, points the flags at the fields and captures the pointer in the run
 * lambda, so the run reads what parsing wrote. Both lambdas end in `search`, which checks the
 * paging options, asks for credentials, posts a JSON body and prints the raw answer, a table of
 * hits or the reason for an empty result. Usage and service errors leave as thrown exceptions.
 */
#include <optional>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "exits/exits.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// The options `recall` and `ls` share.
struct searchOptions {
  std::string namespace_;
  std::string contentType;
  std::vector<std::string> tags;
  long long limit = 20;
  long long offset = 0;
  bool asJSON = false;
};

const std::vector<std::string>& searchModes() {
  static const std::vector<std::string> modes = {"hybrid", "fts", "dense"};
  return modes;
}

// The flags are given pointers into `o`, so the record must outlive this call and still exist when
// the arguments are parsed.
void addSearchFlags(Command& cmd, searchOptions& o) {
  cmd.StringFlag(&o.namespace_, "namespace", 'n', "Restrict to one namespace.");
  cmd.StringFlag(&o.contentType, "type", 0, "Restrict to a content type.");
  cmd.StringArrayFlag(&o.tags, "tag", 0, "Require this tag. Repeatable.");
  cmd.IntFlag(&o.limit, "limit", 0, "Results per page (1-100).");
  cmd.IntFlag(&o.offset, "offset", 0, "Results to skip.");
  cmd.BoolFlag(&o.asJSON, "json", 0, "Print the raw response.");
}

// The error for a 503 answer: an encrypted vault whose dependency is down
// must never look like an empty result.
Error vaultUnavailable(const api::Response& resp) {
  // The message appends the unit itself, so a header of "30" reads "in 30s"; the fallback
  // therefore ends in a space.
  std::string after(util::TrimSpace(resp.Header.Get("Retry-After")));
  if (after.empty()) after = "a few ";
  return exits::New(
      "Search is temporarily unavailable for an encrypted vault (a dependency is down). Retry "
      "in " +
          after + "s — this is not an empty result.",
      exits::kUnavailable);
}

// Sends one search and prints its hits with a totals line, or explains an
// empty result. `query` is empty for a plain listing.
void search(const Globals& g, const std::string& query, const std::string& mode,
            std::optional<double> minRelevance, const searchOptions& o) {
  // The range checks come first, so a bad option is a usage error even for someone who has no
  // credentials yet.
  if (o.limit < 1 || o.limit > 100) {
    throw exits::New("--limit must be between 1 and 100", exits::kUsage);
  }
  if (o.offset < 0) throw exits::New("--offset must not be negative", exits::kUsage);
  config::Credentials creds = api::RequireCreds(g.env);

  json body = json::object();
  body["limit"] = o.limit;
  body["offset"] = o.offset;
  body["search_mode"] = mode;
  // From here on, an unset filter is left out of the body rather than sent empty.
  if (!query.empty()) body["query"] = query;
  if (!o.namespace_.empty()) body["namespace"] = o.namespace_;
  if (!o.contentType.empty()) body["content_type"] = o.contentType;
  if (!o.tags.empty()) body["tags"] = o.tags;
  // Tests whether a value is present, not whether it is nonzero, so an explicit floor of 0 is
  // still sent.
  if (minRelevance) body["min_relevance"] = *minRelevance;

  const api::Response resp =
      api::Post(creds, "/api/v1/memories/search", body, std::chrono::seconds(60));
  // Must stay ahead of the general check below, which would also match 503 and lose the vault
  // message.
  if (resp.Status == 503) throw vaultUnavailable(resp);
  if (resp.Status != 200) throw api::Fail(resp, "POST /api/v1/memories/search");
  if (wantsJSON(o.asJSON)) {
    emitRaw(resp.Body);
    return;
  }

  const json doc = decodeObject(resp);
  const json& items = api::getArray(doc, "items");
  if (!items.empty()) {
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const json& item : items) {
      rows.push_back({str(item, "memory_id"), str(item, "namespace"),
                      datePart(firstNonEmpty({str(item, "occurred_at"), str(item, "created_at")})),
                      oneLine(str(item, "content"), 140)});
    }
    render::Table("", {"ID", "NAMESPACE", "WHEN", "CONTENT"}, shownCells(std::move(rows)));
    const std::string shown = std::to_string(items.size());
    // In this mode there is no total to compare with, so the line gives only the number of rows.
    if (api::getString(doc, "total_mode") == "page") {
      render::Muted(shown + " shown (top-K; there is no corpus count in hybrid mode)");
    } else {
      // A total that is absent or not an integer is replaced by the row count: 7 hits without one
      // read "7 of 7".
      auto total = doc.find("total");
      const bool counted = total != doc.end() && total->is_number_integer();
      std::string line =
          shown + " of " + (counted ? std::to_string(api::getInt(doc, "total")) : shown);
      if (o.namespace_.empty()) {
        line += " (excludes synthetic loadtest:/bench: namespaces; `zindle export` includes them)";
      }
      render::Muted(line);
    }
    return;
  }

  // Only an empty list gets here. The reason, the guidance and the inconclusive hint are tested
  // separately, so each may appear without the others.
  const std::string reason = shownLine(api::getString(doc, "no_results_reason"));
  render::Warn(reason.empty() ? "Nothing matched." : "Nothing matched. " + reason);
  const std::string guidance = shownLine(api::getString(doc, "no_results_guidance"));
  if (!guidance.empty()) render::Warn("  " + guidance);
  if (api::getBool(doc, "no_results_inconclusive")) {
    render::Warn(
        "  This was inconclusive rather than empty — try `zindle recall --mode fts` with an exact "
        "phrase, or widen --min-relevance.");
  }
}

struct recallOptions {
  searchOptions search;
  std::string mode = "hybrid";
  double minRelevance = 0;
};

}  // namespace

std::unique_ptr<Command> newRecallCmd(Globals& g) {
  auto cmd =
      std::make_unique<Command>("recall <query...>", "Search your memories.",
                                "Search your memories. `recall` finds; `zindle ask` explains.\n"
                                "\n"
                                "  zindle recall \"residency cell\" -n project:zindle --limit 5");
  cmd->args = MinimumNArgs(1);
  auto o = std::make_shared<recallOptions>();
  addSearchFlags(*cmd, o->search);
  cmd->StringFlag(&o->mode, "mode", 0,
                  "hybrid = vector + full text; dense = vector only; fts = exact phrases.");
  cmd->FloatFlag(&o->minRelevance, "min-relevance", 0, "Floor on raw semantic similarity (0-1).");
  // `g` is captured by reference and must outlive the command, while the copied shared_ptr keeps
  // the flag targets alive after this function returns.
  cmd->run = [&g, o](Command& self, const std::vector<std::string>& args) {
    oneOf(o->mode, searchModes(), "--mode");
    std::optional<double> minRelevance;
    // Asks whether the flag was typed instead of comparing with the default, which is how
    // `--min-relevance 0` differs from no floor.
    if (self.Changed("min-relevance")) {
      // Written so that NaN fails the check too.
      if (!(o->minRelevance >= 0 && o->minRelevance <= 1)) {
        throw exits::New("--min-relevance must be between 0 and 1", exits::kUsage);
      }
      minRelevance = o->minRelevance;
    }
    // Unquoted words become one query: the arguments `residency` and `cell` are sent as "residency
    // cell".
    search(g, util::Join(args, " "), o->mode, minRelevance, o->search);
  };
  return cmd;
}

std::unique_ptr<Command> newLsCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("ls", "List memories, newest first.",
                                       "List memories, newest first, with no search query.\n"
                                       "\n"
                                       "  zindle ls -n project:zindle --limit 50");
  cmd->args = NoArgs();
  auto o = std::make_shared<searchOptions>();
  addSearchFlags(*cmd, *o);
  cmd->run = [&g, o](Command&, const std::vector<std::string>&) {
    // The empty query is dropped from the body, yet a mode is still sent because `search` puts one
    // in each request.
    search(g, "", "hybrid", std::nullopt, *o);
  };
  return cmd;
}

}  // namespace zindle::cli
