#include <memory>

#include <nlohmann/json.hpp>

#include "api/api.h"
#include "cli/account.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "cli/jsontext.h"
#include "cli/record.h"
#include "render/render.h"

namespace zindle::cli {

namespace {

constexpr const char* kPreferencePath = "/api/v1/user/telemetry-preference";

// Whether the answer says the account is opted in; an absent or null
// member means the default, on. An answer that cannot be read is the
// decoding error: reading it as "on" could tell the user the opposite of
// what the service did.
bool optedIn(const api::Response& resp) {
  return record(decodeObject(resp)).maybeFlag("opted_in").value_or(true);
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
