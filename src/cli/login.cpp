#include "cli/login.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include "api/api.h"
#include "auth/auth.h"
#include "cli/commands.h"
#include "cli/helpers.h"
#include "config/credentials.h"
#include "exits/exits.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "render/render.h"
#include "residency/discovery.h"
#include "residency/residency.h"
#include "util/strings.h"

namespace zindle::cli {

namespace {

using nlohmann::json;

// How long a local API-key sign-in counts as valid: a year.
constexpr std::int64_t kLocalValiditySeconds = 31'536'000;

// Whether a member is absent, null or a string: the shapes a string field
// of a decoded record accepts.
bool stringOrAbsent(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || it->is_string();
}

// Saves one change to the sign-in just made: under the credentials lock
// the file is read again and only what `change` sets is written, so a
// token another process (a bridge) refreshed meanwhile is kept. A file
// removed meanwhile (signed out) stays removed.
void saveSignInChange(const std::string& env,
                      const std::function<void(config::Credentials&)>& change) {
  config::UpdateCredentials(env, [&](std::optional<config::Credentials>& current) {
    if (!current) return config::Update::kKeep;
    change(*current);
    return config::Update::kSave;
  });
}

}  // namespace

void loginLocal(const Globals& g) {
  const std::string key =
      firstNonEmpty({platform::Getenv("ZINDLE_API_KEY"), platform::Getenv("VODOD_API_KEY"),
                     platform::Getenv("WEXA_API_KEY")});
  if (key.empty()) {
    throw exits::New(
        "--local mode needs an API key. Set ZINDLE_API_KEY=<key> in the environment, then re-run "
        "`zindle login --local`.",
        exits::kFailure);
  }
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(platform::Now().time_since_epoch()).count();
  config::Credentials creds;
  creds.AccessToken = key;
  creds.ExpiresAt = static_cast<double>(now + kLocalValiditySeconds);
  creds.Issuer = "local";
  creds.ClientID = "local";
  creds.ZindleURL = g.profile.ZindleURL;
  creds.Env = g.env;
  config::ReplaceCredentials(g.env, creds);
  render::Success("✓ Local credential stored. The MCP bridge will forward X-API-Key to " +
                  g.profile.ZindleURL + ".");
}

namespace {

// The sign-in itself, with the checklist added to the failures a person can
// act on.
config::Credentials deviceFlowSignIn(const Globals& g, bool openBrowser) {
  try {
    return auth::Login(g.profile.Issuer, g.profile.ClientID, g.profile.ZindleURL, g.env,
                       openBrowser, stdoutWriter());
  } catch (const Error& err) {
    if (!Has<auth::FlowError>(err) && !Has<auth::RedirectError>(err)) throw;
    throw exits::WrapAs(
        err,
        err.message() + "\n\nThings to check:\n  • is " + g.profile.Issuer +
            " reachable from this network?\n  • is the zindle-cli client enabled in "
            "your Keycloak realm?\n  • for self-hosted setups without Keycloak, try "
            "`zindle login --local`.",
        exits::kFailure);
  }
}

}  // namespace

void loginDeviceFlow(const Globals& g, bool openBrowser) {
  config::Credentials creds = deviceFlowSignIn(g, openBrowser);

  // A fresh sign-in has no selected organisation, so this normally asks;
  // the check stays so the rule lives in one place.
  if (!residency::SelectionOverridesDiscovery(creds.ActiveOrgID, creds.OrgID)) {
    const std::string home = residency::DiscoverHomeCell(creds.ZindleURL, api::Headers(creds));
    if (!home.empty()) {
      creds.ZindleURL = home;
      saveSignInChange(g.env, [&](config::Credentials& current) { current.ZindleURL = home; });
      render::Accent("→ Your organisation's data lives in another region; using " + home + ".");
    }
  }

  // The identity check never undoes the sign-in: the tokens are saved
  // already, so a service that cannot be asked only earns a warning.
  api::Response resp;
  try {
    resp = api::Get(creds, "/api/v1/me");
  } catch (const Error& err) {
    if (exits::Code(err) != exits::kUnreachable) throw;
    render::Warn(
        "⚠ Logged in and tokens cached, but zindle could not be reached to verify the session. "
        "Try `zindle whoami`.");
    return;
  }
  if (resp.Status != 200) {
    render::Warn("⚠ Logged in and tokens cached, but identity lookup failed (" +
                 std::to_string(resp.Status) + "). Try `zindle whoami`.");
    return;
  }

  std::vector<std::string> teams;
  try {
    const json me = resp.JSON();
    creds.Email = api::getString(me, "email");
    creds.OrgID = api::getString(me, "org_id");
    for (const json& team : api::getArray(me, "teams")) {
      teams.push_back("'" + shownLine(api::getString(team, "name")) + "'");
    }
  } catch (const Error&) {
    // An answer that is not JSON leaves who the user is unknown.
  }

  const std::vector<orgMembership> orgs = fetchOrgs(creds);
  if (orgs.size() == 1) creds.ActiveOrgID = orgs.front().OrgID;
  saveSignInChange(g.env, [&](config::Credentials& current) {
    current.Email = creds.Email;
    current.OrgID = creds.OrgID;
    if (orgs.size() == 1) current.ActiveOrgID = creds.ActiveOrgID;
  });

  const std::string org = firstNonEmpty({creds.ActiveOrgID, creds.OrgID});
  render::Success("✓ Logged in as " + orDefault(shownLine(creds.Email), "unknown") + " · org=" +
                  orDefault(shownLine(org), "?") + " · teams=[" + joinComma(teams) + "]");
  if (orgs.size() > 1) {
    render::Echo("  You belong to " + std::to_string(orgs.size()) +
                 " orgs — run `zindle orgs` to list, `zindle use <org_id>` to switch.");
  }
}

std::vector<orgMembership> fetchOrgs(config::Credentials& creds) {
  try {
    const api::Response resp = api::Get(creds, "/api/v1/me/orgs");
    if (resp.Status != 200) return {};
    const json doc = resp.JSON();
    if (!doc.is_array()) return {};
    std::vector<orgMembership> orgs;
    for (const json& item : doc) {
      // One element of the wrong shape makes the whole list unusable, as a
      // strict decode of the list would.
      if (item.is_null()) {
        orgs.push_back({});
        continue;
      }
      if (!item.is_object() || !stringOrAbsent(item, "org_id") || !stringOrAbsent(item, "name")) {
        return {};
      }
      orgs.push_back({api::getString(item, "org_id"), api::getString(item, "name")});
    }
    return orgs;
  } catch (const Error&) {
    return {};
  }
}

std::string joinComma(const std::vector<std::string>& texts) {
  return util::Join(texts, ", ");
}

std::unique_ptr<Command> newLoginCmd(Globals& g) {
  auto cmd = std::make_unique<Command>(
      "login", "Log in to the selected environment.",
      "Log in with the OAuth 2.0 device flow. --local skips OAuth and stores a\n"
      "Zindle API key instead, for self-hosted and dev-mode setups. The URL, issuer\n"
      "and client come from the env profile (override with ZINDLE_URL,\n"
      "ZINDLE_OIDC_ISSUER and ZINDLE_CLI_CLIENT_ID).");
  cmd->args = NoArgs();
  struct Options {
    bool noBrowser = false;
    bool local = false;
  };
  auto opts = std::make_shared<Options>();
  cmd->BoolFlag(&opts->noBrowser, "no-browser", 0, "Print the URL but don't open it.");
  cmd->BoolFlag(&opts->local, "local", 0,
                "Skip OAuth and store a machine-local API key from ZINDLE_API_KEY (dev mode).");
  cmd->run = [&g, opts](Command&, const std::vector<std::string>&) {
    if (opts->local) {
      loginLocal(g);
      return;
    }
    loginDeviceFlow(g, !opts->noBrowser);
  };
  return cmd;
}

}  // namespace zindle::cli
