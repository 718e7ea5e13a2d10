#include "config/env.h"

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "exits/error.h"
#include "platform/fs.h"
#include "util/strings.h"

namespace zindle::config {

namespace {

constexpr const char* kDefaultEnv = "prod";
constexpr const char* kDefaultClientID = "zindle-cli";

// One entry of the environments file. Null counts as absent (an empty
// field); any other non-string value in one of the four known members
// makes the entry undecodable, and it is skipped on its own so that one
// bad entry does not hide the good ones. Members with other names are
// ignored whatever their type.
std::optional<Environment> decodeEnvironment(const nlohmann::json& v) {
  if (v.is_null()) return Environment{};
  if (!v.is_object()) return std::nullopt;
  Environment e;
  const std::pair<const char*, std::string*> fields[] = {
      {"issuer", &e.Issuer},
      {"zindle_url", &e.ZindleURL},
      {"dashboard_url", &e.DashboardURL},
      {"server_name", &e.ServerName},
  };
  for (const auto& [key, field] : fields) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;
    *field = it->get<std::string>();
  }
  return e;
}

void setIfNonEmpty(std::string& field, const char* variable) {
  std::string v = platform::Getenv(variable);
  if (!v.empty()) field = std::move(v);
}

}  // namespace

const std::map<std::string, Environment>& builtinEnvironments() {
  static const std::map<std::string, Environment> builtins = {
      {"prod", {kProdIssuer, kProdAPIURL, kProdDashboardURL, "zindle"}},
      {"india", {kProdIssuer, kIndiaAPIURL, kIndiaDashboardURL, "zindle-india"}},
      {"local", {kLocalIssuer, kLocalAPIURL, kLocalDashboardURL, "zindle-local"}},
  };
  return builtins;
}

std::string environmentsFile() {
  std::string path = platform::Getenv("ZINDLE_ENVIRONMENTS_FILE");
  if (!path.empty()) return path;
  const std::string home = platform::HomeDir();
  if (home.empty()) return "";
  return platform::JoinPath(platform::JoinPath(home, ".zindle"), "environments.json");
}

std::map<std::string, Environment> extraEnvironments() {
  std::map<std::string, Environment> extras;
  const std::string path = environmentsFile();
  if (path.empty()) return extras;
  std::optional<std::string> bytes;
  try {
    bytes = platform::ReadFileIfExists(path);
  } catch (const zindle::Error&) {
    // An unreadable file must never stop a command; its environments are
    // simply not there.
    return extras;
  }
  if (!bytes) return extras;
  return decodeEnvironments(*bytes);
}

std::map<std::string, Environment> decodeEnvironments(std::string_view bytes) {
  std::map<std::string, Environment> extras;
  const nlohmann::json doc = nlohmann::json::parse(bytes, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return extras;  // also the "discarded" value of invalid JSON
  for (const auto& [name, value] : doc.items()) {
    if (auto e = decodeEnvironment(value)) extras[name] = std::move(*e);
  }
  return extras;
}

std::map<std::string, Environment> Environments() {
  std::map<std::string, Environment> envs;
  for (auto& [name, e] : extraEnvironments()) envs[util::ToLower(name)] = std::move(e);
  for (const auto& [name, e] : builtinEnvironments()) envs[name] = e;
  return envs;
}

std::string ResolveEnv(const std::string& flagValue) {
  std::string value = flagValue;
  if (value.empty()) value = platform::Getenv("ZINDLE_ENV");
  if (value.empty()) value = kDefaultEnv;
  const std::string name = util::ToLower(value);
  const auto envs = Environments();
  if (envs.count(name) != 0) return name;
  std::vector<std::string> names;
  names.reserve(envs.size());
  for (const auto& entry : envs) names.push_back(entry.first);  // a map is in byte order
  throw Error("unknown env '" + name + "' (choose: " + util::Join(names, ", ") +
              "). Extra environments can be defined in " + environmentsFile());
}

Profile EnvProfile(const std::string& name) {
  Profile p;
  const auto envs = Environments();
  if (auto it = envs.find(name); it != envs.end()) static_cast<Environment&>(p) = it->second;
  p.ClientID = kDefaultClientID;
  setIfNonEmpty(p.Issuer, "ZINDLE_OIDC_ISSUER");
  setIfNonEmpty(p.ZindleURL, "ZINDLE_URL");
  setIfNonEmpty(p.ClientID, "ZINDLE_CLI_CLIENT_ID");
  setIfNonEmpty(p.DashboardURL, "ZINDLE_DASHBOARD_URL");
  return p;
}

}  // namespace zindle::config
