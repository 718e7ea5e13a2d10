/*
 * Builds the `show` and `forget` commands, which both fetch a memory by id before they print or
 * delete it. `fetchMemory` turns the status of that read into a decoded object or a thrown error,
 * so the code after it works on a memory that was found. `show` prints the fields and the content,
 * then on request the history and similar lists, whose load failures only warn. `forget` asks for
 * confirmation unless told not to, then sends the delete.
 */
#include <cctype>
#include <functional>

#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "exits/exits.h"
#include "http/http.h"
#include "render/render.h"
#include "util/quote.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// The API path of one memory, its id escaped as one path segment.
std::string memoryPath(const std::string& id) {
  // Without the escaping, a `/` or `?` in a typed id would change which resource is addressed, and
  // the same path is used for DELETE.
  return "/api/v1/memories/" + http::PathEscape(id);
}

// Keeps both forms of one answer: `memory` feeds the printed fields, and `raw` is the body handed
// out for --json.
struct fetchedMemory {
  json memory;
  std::string raw;
};

// Reads one memory; the service's 404 and 422 become plain messages that
// quote the id as typed.
fetchedMemory fetchMemory(config::Credentials& creds, const std::string& id) {
  api::Response resp = api::Get(creds, memoryPath(id));
  switch (resp.Status) {
    case 200: {
      // Decoding has to come before the body is moved out of `resp` on the next line, or it would
      // read an emptied string.
      json memory = decodeObject(resp);
      return {std::move(memory), std::move(resp.Body)};
    }
    case 404:
      throw exits::New("No memory " + util::Quote(id) + " — it may already be deleted.",
                       exits::kNotFound);
    case 422:
      throw exits::New(util::Quote(id) +
                           " is not a memory id. Ids are full UUIDs — copy one from the ID column "
                           "of `zindle recall`.",
                       exits::kUsage);
    default:
      throw api::Fail(resp, "GET " + memoryPath(id));
  }
}

using rowBuilder = std::function<std::vector<std::string>(const json&)>;

// The elements of a sub-list answer: a bare list of objects, or an object
// whose `items` is one; anything else reads as no elements.
json subListItems(const api::Response& resp) {
  // Null elements are let through, so [null, {}] counts as a list of objects, while a single
  // number or string rejects the whole list. An empty array passes.
  auto objects = [](const json& v) {
    if (!v.is_array()) return false;
    for (const json& e : v) {
      if (!e.is_object() && !e.is_null()) return false;
    }
    return true;
  };
  json doc;
  try {
    doc = resp.JSON();
  } catch (const Error&) {
    // A body that does not parse is treated like an empty list, so the caller prints "none"
    // instead of failing.
    return json::array();
  }
  if (doc.is_null()) return json::array();
  if (objects(doc)) return doc;
  if (doc.is_object()) {
    auto items = doc.find("items");
    if (items == doc.end() || items->is_null()) return json::array();
    if (objects(*items)) return *items;
  }
  return json::array();
}

// Prints the memory's history or similar list. A list that cannot be
// loaded is only warned about: the memory itself was shown already.
void subList(config::Credentials& creds, const std::string& id, const std::string& what,
             const std::vector<std::string>& headers, const rowBuilder& build) {
  api::Response resp;
  try {
    // `what` serves as the last path segment, as the word in the warnings and, capitalised, as the
    // table title.
    resp = api::Get(creds, memoryPath(id) + "/" + what);
  } catch (const Error&) {
    render::Warn("could not load " + what + ": unreachable");
    return;
  }
  if (resp.Status != 200) {
    render::Warn("could not load " + what + ": " + std::to_string(resp.Status));
    return;
  }
  const json items = subListItems(resp);
  render::Echo("");
  if (items.empty()) {
    render::Muted("(" + what + ": none)");
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const json& item : items) rows.push_back(build(item));
  std::string title = what;
  // Turns "history" into "History". The inner cast is needed because toupper is undefined for
  // negative char values.
  title[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[0])));
  render::Table(title, headers, shownCells(std::move(rows)));
}

std::vector<std::string> historyRow(const json& event) {
  std::string when = str(event, "created_at");
  // A timestamp of the form YYYY-MM-DDThh:mm:ss.sssZ becomes "YYYY-MM-DD hh:mm:ss": the T is
  // replaced, and the cut at 19 characters drops the fraction and the zone. Shorter text is kept
  // whole.
  if (auto t = when.find('T'); t != std::string::npos) when[t] = ' ';
  when = when.substr(0, 19);
  const std::string reason = oneLine(str(event, "reason"), 80);
  return {when, orDefault(str(event, "event_type"), "-"),
          orDefault(firstNonEmpty({str(event, "actor_id"), str(event, "actor_type")}), "-"),
          orDefault(reason, "-")};
}

std::vector<std::string> similarRow(const json& memory) {
  return {str(memory, "memory_id"), str(memory, "namespace"), oneLine(str(memory, "content"), 120)};
}

// The memory's tags joined by ", ", or "-" when it has none.
std::string tagsText(const json& memory) {
  // The tags sit under `metadata`, not at the top level of the memory.
  const json& tags = api::getArray(api::getObject(memory, "metadata"), "tags");
  if (tags.empty()) return "-";
  std::vector<std::string> texts;
  for (const json& t : tags) texts.push_back(textOf(t));
  return util::Join(texts, ", ");
}

struct showOptions {
  bool history = false;
  bool similar = false;
  bool asJSON = false;
};

}  // namespace

std::unique_ptr<Command> newShowCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("show <memory-id>", "Print one memory in full.");
  cmd->args = ExactArgs(1);
  auto o = std::make_shared<showOptions>();
  cmd->BoolFlag(&o->history, "history", 0, "Also print the memory's provenance events.");
  cmd->BoolFlag(&o->similar, "similar", 0, "Also print near-duplicates.");
  cmd->BoolFlag(&o->asJSON, "json", 0, "Print the raw response.");
  cmd->run = [&g, o](Command&, const std::vector<std::string>& args) {
    const std::string& id = args[0];
    config::Credentials creds = api::RequireCreds(g.env);
    const fetchedMemory m = fetchMemory(creds, id);
    // Returns before either list is requested, so --history and --similar have no effect on raw
    // output.
    if (wantsJSON(o->asJSON)) {
      emitRaw(m.raw);
      return;
    }
    const json& mem = m.memory;
    std::vector<render::KV> attributes = {
        {"id", str(mem, "memory_id")},       {"namespace", str(mem, "namespace")},
        {"type", str(mem, "content_type")},  {"tags", tagsText(mem)},
        {"created", str(mem, "created_at")}, {"occurred", orDefault(str(mem, "occurred_at"), "-")},
        {"version", str(mem, "version")},    {"tier", str(mem, "compression_tier")},
        {"source", str(mem, "source_type")},
    };
    // Rewrites the values in place through the reference, so a row added to the list above gets
    // the same treatment without its own call.
    for (auto& [key, value] : attributes) value = shownLine(value);
    render::KVs(attributes);
    render::Echo("");
    render::Echo(shownText(str(mem, "content")));
    if (o->history) {
      subList(creds, id, "history", {"WHEN", "EVENT", "ACTOR", "REASON"}, historyRow);
    }
    if (o->similar) subList(creds, id, "similar", {"ID", "NAMESPACE", "CONTENT"}, similarRow);
  };
  return cmd;
}

std::unique_ptr<Command> newForgetCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("forget <memory-id>", "Delete one memory.");
  cmd->args = ExactArgs(1);
  // The flag writes to this bool when the arguments are parsed, after this function has returned,
  // so it lives on the heap and is shared with the lambda; a local would dangle.
  auto yes = std::make_shared<bool>(false);
  cmd->BoolFlag(yes.get(), "yes", 'y', "Skip the confirmation prompt.");
  cmd->run = [&g, yes](Command&, const std::vector<std::string>& args) {
    const std::string& id = args[0];
    config::Credentials creds = api::RequireCreds(g.env);
    // Read first, with or without --yes: a missing or malformed id fails
    // before anything is deleted.
    const fetchedMemory m = fetchMemory(creds, id);
    if (!*yes) {
      render::Echo(shownLine(str(m.memory, "namespace")) + "  " +
                   shownLine(oneLine(str(m.memory, "content"), 160)));
      // A refusal returns normally: no delete is sent and no error is raised.
      if (!confirm("Delete this memory?")) {
        render::Muted("Aborted.");
        return;
      }
    }
    const api::Response resp = api::Delete(creds, memoryPath(id));
    // Both 200 and 204 count as deleted; another status throws, so the success line is not printed
    // for a delete that failed.
    if (resp.Status != 200 && resp.Status != 204) {
      throw api::Fail(resp, "DELETE " + memoryPath(id));
    }
    render::Success("Deleted " + id);
  };
  return cmd;
}

}  // namespace zindle::cli
