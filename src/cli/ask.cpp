/*
 * Builds the command that posts a question to the ask endpoint and prints the raw body, or an
 * answer followed by a table of its evidence. Flag values land in an options object that the run
 * callback shares. The callback checks the types before it asks for credentials, and leaves
 * options the user did not set out of the request. An answer without evidence ends before the
 * table.
 */
#include "api/api.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "render/render.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

struct askOptions {
  long long limit = 0;
  std::vector<std::string> types;
  bool noSynth = false;
  bool asJSON = false;
};

}  // namespace

std::unique_ptr<Command> newAskCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "ask <question...>", "Ask your vault a question and get an answer with its evidence.",
      "Ask a question of your vault. Search shows relevant information; ask explains\n"
      "what it means. Reads memories, captured chats and text files.\n"
      "\n"
      "  zindle ask \"what did we decide about the search architecture\"");
  cmd->args = MinimumNArgs(1);
  // Shared with the callback because the flags hold raw pointers into it after this function has
  // returned.
  auto o = std::make_shared<askOptions>();
  cmd->IntFlag(&o->limit, "limit", 0, "Most items to ground the answer in.");
  cmd->StringArrayFlag(&o->types, "type", 0, "Restrict to memory, chat or file. Repeatable.");
  cmd->BoolFlag(&o->noSynth, "no-synth", 0, "Skip the model call; return the evidence only.");
  cmd->BoolFlag(&o->asJSON, "json", 0, "Print the raw response.");
  // `g` is captured by reference, so it must outlive the command.
  cmd->run = [&g, o](Command& self, const std::vector<std::string>& args) {
    for (const auto& t : o->types) oneOf(t, {"memory", "chat", "file"}, "--type");
    config::Credentials creds = api::RequireCreds(g.env);

    json body = json::object();
    // The words are joined with spaces, so a question typed without quotes arrives as one query.
    body["query"] = util::Join(args, " ");
    // Asks whether the flag was given, not whether it is zero: `--limit 0` is sent, while a
    // missing flag leaves the key out.
    if (self.Changed("limit")) body["limit"] = o->limit;
    if (!o->types.empty()) body["types"] = o->types;
    if (o->noSynth) body["synthesize"] = false;

    const api::Response resp = api::Post(creds, "/api/v1/ask", body, std::chrono::seconds(120));
    if (resp.Status != 200) throw api::Fail(resp, "POST /api/v1/ask");
    if (wantsJSON(o->asJSON)) {
      emitRaw(resp.Body);
      return;
    }

    const json doc = decodeObject(resp);
    const json& items = api::getArray(doc, "items");
    const std::string answer = api::getString(doc, "answer");
    // Both tests are needed: an answer that is empty, or not marked as synthesized, falls through
    // to a warning.
    if (api::getBool(doc, "synthesized") && !answer.empty()) {
      render::Echo(shownText(answer));
    } else if (!items.empty()) {
      render::Warn("No synthesized answer — showing the evidence instead.");
    } else {
      render::Warn("No synthesized answer, and nothing matched. Try different phrasing.");
    }
    if (items.empty()) return;

    render::Echo("");
    std::vector<std::vector<std::string>> rows;
    rows.reserve(items.size());
    for (const json& item : items) {
      // An item without a title shows its namespace, and "-" when it has neither.
      rows.push_back({orDefault(str(item, "type"), "?"),
                      orDefault(firstNonEmpty({str(item, "title"), str(item, "namespace")}), "-"),
                      datePart(str(item, "captured_at")), oneLine(str(item, "snippet"), 160)});
    }
    render::Table("Evidence (" + std::to_string(items.size()) + ")",
                  {"TYPE", "SOURCE", "WHEN", "SNIPPET"}, shownCells(std::move(rows)));
  };
  return cmd;
}

}  // namespace zindle::cli
