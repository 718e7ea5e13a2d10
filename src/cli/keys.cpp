#include "cli/keys.h"

#include <functional>
#include <memory>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "cli/record.h"
#include "exits/exits.h"
#include "http/http.h"
#include "render/render.h"
#include "util/rawjson.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

constexpr const char* kAgentsPath = "/api/v1/agents";

// The body of create, rotate and approve answers.
struct keyResponse {
  std::string AgentID;
  std::string APIKey;
  std::string Status;
  std::string Message;
};

keyResponse decodeKeyResponse(const api::Response& resp) {
  const record r(decodeObject(resp));
  return {r.text("agent_id"), r.text("api_key"), r.text("status"), r.text("message")};
}

// The error for a create or rotate answer the command cannot use. Such an
// answer may still hold a key (a 202, say), and an error message is no
// place for one.
Error keyFailure(const api::Response& resp, const std::string& what) {
  api::Response shown;
  shown.Status = resp.Status;
  shown.Body = withoutAPIKey(resp.Body);
  return failShown(shown, what);
}

// Shows the key of a create or rotate answer that the command cannot use
// otherwise (an unexpected status, a member of the wrong type), before the
// error says what is wrong: the agent may well have been created, the key
// is shown only once, and a retry would be refused as a conflict. In JSON
// mode the answer goes to standard output, where a script reads it; for
// people the line goes to standard error, beside the error.
void showIssuedKey(std::string_view body) {
  const std::string key = issuedKey(body);
  if (key.empty()) return;
  if (render::JSONMode()) {
    emitRaw(body.substr(0, util::ScanValue(body).end));
    render::Warn(
        "The answer on standard output holds a new API key. Store it now — it is not shown "
        "again.");
  } else {
    render::Warn("The answer holds a new API key. Store it now — it is not shown again: " +
                 visible(key));
  }
}

// The answer of a create or rotate request; throws the error for one the
// command cannot use, after showing any key it holds.
keyResponse readKeyAnswer(const api::Response& resp, const std::string& what) {
  try {
    if (resp.Status != 200 && resp.Status != 201) throw keyFailure(resp, what);
    return decodeKeyResponse(resp);
  } catch (const Error&) {
    showIssuedKey(resp.Body);
    throw;
  }
}

// What an error answer says, on one line and safe to print: the "detail"
// member of a JSON object (its JSON text when it is not a string), or the
// whole body when it is not JSON. Empty when it says nothing: an empty
// body, or an object without a detail.
std::string serviceDetail(std::string_view body) {
  constexpr std::size_t kLongest = 500;
  std::string said(body);
  std::vector<util::RawMember> members;
  if (util::ScanObject(body, members)) {
    said.clear();
    for (const util::RawMember& m : members) {
      if (m.name != "detail") continue;  // a repeated name: the last one counts
      said.clear();
      if (m.value.front() != '"' || !util::DecodeString(m.value, said)) {
        said = m.value == "null" ? "" : util::Compact(m.value);
      }
    }
  }
  return visible(oneLine(said, kLongest));
}

// The state lines `create` and `rotate` share.
void printKeyStatus(const std::string& agentID, const std::string& status,
                    const std::string& message) {
  if (status.empty()) return;
  render::Echo("  status      : " + visible(status));
  if (status == "active") return;
  if (!message.empty()) render::Muted("  " + visibleLines(message));
  if (status == "pending_approval") {
    render::Warn(
        "This key will NOT work yet — every request 401s until the agent is approved. Approve it "
        "with: zindle keys approve " +
        visible(agentID));
  }
}

struct createOptions {
  std::string name;
  std::string platform;
  std::string description;
  bool write = false;
  std::string reason = "agent-default";
};

void createKey(const Globals& g, const createOptions& o) {
  if (o.name.empty()) throw exits::New("--name is required", exits::kUsage);
  config::Credentials creds = api::RequireCreds(g.env);
  std::string description =
      o.description.empty() ? "Issued via `zindle keys create`" : o.description;
  if (!o.platform.empty()) description = "[agent=" + o.platform + "] " + description;
  json scopes = json::array({{{"scope", "memory:read"}, {"reason", o.reason}}});
  if (o.write) scopes.push_back({{"scope", "memory:write"}, {"reason", o.reason}});
  const json body = {
      {"agent_name", o.name}, {"agent_description", description}, {"declared_scopes", scopes}};

  const api::Response resp = api::Post(creds, kAgentsPath, body, api::kDefaultTimeout);
  const keyResponse k = readKeyAnswer(resp, "Key creation");
  render::Success("✓ Key created. Store it now — it is not shown again.");
  render::Echo("  agent_id    : " + visible(k.AgentID));
  render::Echo("  api_key     : " + visible(k.APIKey));
  if (!o.platform.empty()) render::Echo("  agent_label : " + o.platform);
  printKeyStatus(k.AgentID, k.Status, k.Message);
}

void rotateKey(const Globals& g, const std::string& id) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp =
      api::Post(creds, agentPath(id, "/rotate-key"), std::nullopt, api::kDefaultTimeout);
  const keyResponse k = readKeyAnswer(resp, "Key rotation");
  render::Success("✓ Key rotated. The old key is now invalid.");
  render::Echo("  agent_id : " + visible(k.AgentID));
  render::Echo("  api_key  : " + visible(k.APIKey));
  printKeyStatus(k.AgentID, k.Status, k.Message);
}

void approveAgent(const Globals& g, const std::string& id) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp =
      api::Post(creds, agentPath(id, "/approve"), std::nullopt, api::kDefaultTimeout);
  if (resp.Status != 200) throw keyFailure(resp, "Approval");
  std::string status;
  try {
    status = decodeKeyResponse(resp).Status;
  } catch (const Error&) {
    // The approval went through; only its report is unreadable.
  }
  render::Success("✓ Agent approved — status is now " + (status.empty() ? "?" : visible(status)) +
                  ".");
}

void revokeAgent(const Globals& g, const std::string& id, bool yes) {
  config::Credentials creds = api::RequireCreds(g.env);
  if (!yes &&
      !confirm("Revoke " + id + "? Its API key stops working immediately and cannot be restored")) {
    throw exits::New("Aborted.", exits::kFailure);
  }
  const api::Response resp =
      api::Post(creds, agentPath(id, "/revoke"), std::nullopt, api::kDefaultTimeout);
  if (resp.Status != 200) throw failShown(resp, "Revocation");
  render::Success("✓ Key revoked. It no longer authenticates.");
  render::Muted("  Remove the row with: zindle keys delete " + id);
}

void deleteAgent(const Globals& g, const std::string& id) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp = api::Delete(creds, agentPath(id, ""));
  if (resp.Status == 400) {
    // The usual reason, with the service's own words after it: a 400 may
    // have another cause, which only the service can tell.
    std::string text =
        "delete refused: the agent must be revoked first — run `zindle keys revoke " + id + "`";
    if (const std::string said = serviceDetail(resp.Body); !said.empty()) {
      text += " (the service said: " + said + ")";
    }
    throw exits::New(text, exits::kConflict);
  }
  if (resp.Status != 200 && resp.Status != 204) throw failShown(resp, "Deletion");
  render::Success("✓ Agent deleted.");
}

void listAgents(const Globals& g) {
  config::Credentials creds = api::RequireCreds(g.env);
  const api::Response resp = api::Get(creds, kAgentsPath);
  if (resp.Status != 200) throw failShown(resp, "GET /api/v1/agents");
  if (render::JSONMode()) {
    emitRaw(resp.Body);
    return;
  }
  std::vector<std::vector<std::string>> rows;
  for (const record& a : listRecords(decodeList(resp))) {
    const std::string name = a.text("agent_name");
    const std::string platform = agentPlatform(a.text("agent_description"));
    const std::string status = a.text("status");
    rows.push_back({visible(a.text("agent_id")), name.empty() ? "-" : visible(name),
                    platform.empty() ? "-" : platform, status.empty() ? "-" : visible(status)});
  }
  if (rows.empty()) {
    render::Muted("(no agents)");
    return;
  }
  render::Table("", {"AGENT ID", "NAME", "FOR", "STATUS"}, rows);
}

std::unique_ptr<Command> newKeysCreateCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "create", "Create an API key. Read-only unless --write.",
      "Create an org-scoped API key for an agent. Keys are read-only by default\n"
      "(least privilege); pass --write to allow changes. --for tags the key with\n"
      "the agent platform it is for, so `zindle keys list` can attribute it.");
  cmd->args = NoArgs();
  auto o = std::make_shared<createOptions>();
  cmd->StringFlag(&o->name, "name", 0, "Agent name, unique per user (required).");
  cmd->StringFlag(&o->platform, "for", 0,
                  "Agent platform the key is for (e.g. cursor-cloud, chatgpt).");
  cmd->StringFlag(&o->description, "description", 0, "Description of the agent.");
  cmd->BoolFlag(&o->write, "write", 0, "Grant write access.");
  cmd->StringFlag(&o->reason, "reason", 0, "Reason recorded with each scope (audit trail).");
  cmd->run = [&g, o](Command&, const std::vector<std::string>&) { createKey(g, *o); };
  return cmd;
}

// A subcommand that takes one agent id.
std::unique_ptr<Command> agentCmd(const char* use, const char* shortHelp,
                                  std::function<void(const std::string&)> action) {
  auto cmd = std::make_unique<Command>(use, shortHelp);
  cmd->args = ExactArgs(1);
  cmd->run = [action = std::move(action)](Command&, const std::vector<std::string>& args) {
    action(args[0]);
  };
  return cmd;
}

}  // namespace

std::string agentPath(const std::string& agentID, const std::string& suffix) {
  return std::string(kAgentsPath) + "/" + http::PathEscape(agentID) + suffix;
}

std::string agentPlatform(std::string_view description) {
  // A scan by hand, linear in the description: std::regex_search recurses
  // once per character of a long "[agent=aaaa…" run and overflows the stack.
  constexpr std::string_view kOpen = "[agent=";
  const auto isTagChar = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  };
  for (std::size_t at = description.find(kOpen); at != std::string_view::npos;
       at = description.find(kOpen, at + 1)) {
    const std::size_t begin = at + kOpen.size();
    std::size_t end = begin;
    while (end < description.size() && isTagChar(description[end])) ++end;
    if (end > begin && end < description.size() && description[end] == ']') {
      return std::string(description.substr(begin, end - begin));
    }
    // A run that is not closed by "]" holds no other opening: the search
    // goes on after it, so no character is looked at twice.
    at = end - 1;
  }
  return "";
}

std::string issuedKey(std::string_view body) {
  const util::JSONScan scan = util::ScanValue(body);
  std::vector<util::RawMember> members;
  if (!scan.ok || !util::ScanObject(body.substr(0, scan.end), members)) return "";
  std::string key;
  for (const util::RawMember& m : members) {
    // A repeated name: the last one counts, as in decoding.
    if (m.name != "api_key") continue;
    key.clear();
    if (!m.value.empty() && m.value.front() == '"') util::DecodeString(m.value, key);
  }
  return key;
}

std::string withoutAPIKey(std::string_view body) {
  const util::JSONScan scan = util::ScanValue(body);
  std::vector<util::RawMember> members;
  if (!scan.ok || !util::ScanObject(body.substr(0, scan.end), members)) {
    return std::string(body);
  }
  std::string out;
  std::size_t from = 0;
  for (const util::RawMember& m : members) {
    // Only a non-empty string can be a key; null or "" says there is none.
    if (m.name != "api_key" || m.value.size() <= 2 || m.value.front() != '"') continue;
    const auto at = static_cast<std::size_t>(m.value.data() - body.data());
    out.append(body.substr(from, at - from));
    out += "\"[redacted]\"";
    from = at + m.value.size();
  }
  out.append(body.substr(from));
  return out;
}

std::unique_ptr<Command> newKeysCmd(Globals& g) {
  auto cmd = std::make_unique<Command>("keys", "Manage org-scoped API keys.");
  cmd->args = NoArgs();
  cmd->Add(newKeysCreateCmd(g));
  cmd->Add(agentCmd("rotate <agent-id>", "Issue a new key for an agent; the old one stops working.",
                    [&g](const std::string& id) { rotateKey(g, id); }));
  cmd->Add(agentCmd(
      "approve <agent-id>",
      "Approve a pending agent so its key starts working (or re-activate a suspended one).",
      [&g](const std::string& id) { approveAgent(g, id); }));

  auto revoke = std::make_unique<Command>(
      "revoke <agent-id>", "Revoke an agent's key permanently.",
      "Revoke an agent's key permanently. The agent stays in `zindle keys list` as\n"
      "revoked; remove it afterwards with `zindle keys delete`.");
  revoke->args = ExactArgs(1);
  auto yes = std::make_shared<bool>(false);
  revoke->BoolFlag(yes.get(), "yes", 'y', "Skip the confirmation prompt.");
  revoke->run = [&g, yes](Command&, const std::vector<std::string>& args) {
    revokeAgent(g, args[0], *yes);
  };
  cmd->Add(std::move(revoke));

  cmd->Add(agentCmd("delete <agent-id>", "Delete a revoked agent for good.",
                    [&g](const std::string& id) { deleteAgent(g, id); }));
  auto list = std::make_unique<Command>("list", "List your API keys and the agent each is for.");
  list->args = NoArgs();
  list->run = [&g](Command&, const std::vector<std::string>&) { listAgents(g); };
  cmd->Add(std::move(list));
  return cmd;
}

}  // namespace zindle::cli
