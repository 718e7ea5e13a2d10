#include <memory>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "render/render.h"

namespace zindle::cli {

namespace {

constexpr const char* kPreferencePath = "/api/v1/user/telemetry-preference";

// Whether the answer says the account is opted in. Only an explicit false
// means off: an absent or null member, or an answer that cannot be read,
// means the default, on.
bool optedIn(const api::Response& resp) {
  try {
    const nlohmann::json doc = resp.JSON();
    if (!doc.is_object()) return true;
    auto it = doc.find("opted_in");
    return it == doc.end() || !it->is_boolean() || it->get<bool>();
  } catch (const Error&) {
    return true;
  }
}

void telemetry(const Globals& g, const std::string& state) {
  oneOf(state, {"on", "off", "status"}, "state");
  config::Credentials creds = api::RequireCreds(g.env);
  api::Response resp;
  if (state == "status") {
    resp = api::Get(creds, kPreferencePath);
  } else {
    resp = api::Request(creds, "PUT", kPreferencePath, nlohmann::json{{"opted_in", state == "on"}},
                        api::kDefaultTimeout);
  }
  if (resp.Status != 200) throw failShown(resp, "Telemetry preference");
  // The answer decides, not the request: the service may keep a setting.
  const bool on = optedIn(resp);
  render::Echo(on ? "telemetry: on" : "telemetry: off");
  if (state == "status") {
    render::Muted(std::string("  change with `zindle telemetry ") + (on ? "off" : "on") + "`");
  }
}

}  // namespace

std::unique_ptr<Command> newTelemetryCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "telemetry <on|off|status>", "Show or change your account's product-analytics preference.",
      "Show or change your account's product-analytics preference. On by default.\n"
      "Zindle records which commands and features you use (plus CLI version and OS),\n"
      "never their arguments or memory contents. This is the same setting as the\n"
      "dashboard's Privacy page. A few operational events (MCP tool calls,\n"
      "rate-limit responses) are still recorded for reliability and abuse protection.");
  cmd->args = ExactArgs(1);
  cmd->run = [&g](Command&, const std::vector<std::string>& args) { telemetry(g, args[0]); };
  return cmd;
}

}  // namespace zindle::cli
