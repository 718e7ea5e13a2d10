// Environment profiles: the built-in environments, extra ones from the
// environments file, and the overrides from the process environment.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace zindle::config {

struct Environment {
  std::string Issuer;
  std::string ZindleURL;
  std::string DashboardURL;
  std::string ServerName;
};

struct Profile : Environment {
  std::string ClientID;
};

// The built-in production and India endpoints; residency cells equal them.
inline constexpr const char* kProdIssuer = "https://auth.zindlehq.net/realms/vyr";
inline constexpr const char* kProdAPIURL = "https://api.zindlehq.net";
inline constexpr const char* kProdDashboardURL = "https://app.zindlehq.net";
inline constexpr const char* kIndiaAPIURL = "https://api.in.zindlehq.net";
inline constexpr const char* kIndiaDashboardURL = "https://app.in.zindlehq.net";
inline constexpr const char* kLocalIssuer = "http://localhost:8888/realms/vyr-mvp";
inline constexpr const char* kLocalAPIURL = "http://localhost:8100";
inline constexpr const char* kLocalDashboardURL = "http://localhost:3011";

const std::map<std::string, Environment>& builtinEnvironments();

// ZINDLE_ENVIRONMENTS_FILE, else ~/.zindle/environments.json, else "".
std::string environmentsFile();
// The environments file's entries; nothing (silently) when it is missing,
// unreadable or not a JSON object. An entry whose value is not an object,
// or whose issuer, zindle_url, dashboard_url or server_name is neither a
// string nor null, is skipped on its own; unknown members are ignored.
std::map<std::string, Environment> extraEnvironments();
// The entries of an environments file's text, by the same rules; nothing
// for text that is not a JSON object.
std::map<std::string, Environment> decodeEnvironments(std::string_view bytes);
// Extra environments under their lower-cased names, then the built-ins
// (which replace extra ones of the same name). Read afresh on every call.
std::map<std::string, Environment> Environments();

// The environment name for the --env value (else ZINDLE_ENV, else prod),
// folded to lower case. Throws zindle::Error when no such environment is
// defined.
std::string ResolveEnv(const std::string& flagValue);

// The named environment with its client id and the overrides applied.
Profile EnvProfile(const std::string& name);

}  // namespace zindle::config
