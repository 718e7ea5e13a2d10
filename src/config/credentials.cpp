#include "config/credentials.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "config/env.h"
#include "exits/error.h"
#include "platform/clock.h"
#include "platform/filelock.h"
#include "platform/fs.h"
#include "util/quote.h"
#include "util/rawjson.h"
#include "util/strings.h"

namespace zindle::config {

namespace {

constexpr unsigned kDirMode = 0700;
constexpr unsigned kFileMode = 0600;
constexpr const char* kLocal = "local";

// Production hosts that have been renamed. Files written before the rename
// still name them; loading maps them to today's URL and the next save
// writes the new one.
const std::map<std::string, std::string>& retiredAPIURLs() {
  static const std::map<std::string, std::string> m = {
      {"https://api.vyr.zindlehq.net", kProdAPIURL},
      {"https://memory-api.zindlehq.net", kProdAPIURL},
  };
  return m;
}

const std::map<std::string, std::string>& retiredIssuers() {
  static const std::map<std::string, std::string> m = {
      {"https://login.zindlehq.net/realms/vyr", kProdIssuer},
  };
  return m;
}

void migrate(std::string& value, const std::map<std::string, std::string>& table) {
  if (auto it = table.find(value); it != table.end()) value = it->second;
}

// The members without which a file is not a sign-in, in the order they are
// checked.
constexpr const char* kRequired[] = {"access_token", "refresh_token", "expires_at",
                                     "issuer",       "client_id",     "zindle_url"};

Error typeError(const char* member, const char* expected) {
  return Error(std::string("credentials: ") + member + ": expected " + expected);
}

// A string member: a JSON string, or null which leaves the field empty.
void readString(const nlohmann::json& obj, const char* member, std::string& field) {
  auto it = obj.find(member);
  if (it == obj.end() || it->is_null()) return;
  if (!it->is_string()) throw typeError(member, "a string");
  field = it->get<std::string>();
}

}  // namespace

bool Credentials::ExpiresWithin(std::chrono::nanoseconds d) const {
  return ExpiresAt <= platform::UnixSeconds(platform::Now() + d);
}

bool Credentials::IsLocal() const {
  return Issuer == kLocal || ClientID == kLocal;
}

void Credentials::Save() {
  SaveFile(CredentialsPath(Env));
}

void Credentials::SaveFile(const std::string& path) {
  Version = kCredentialsVersion;
  platform::MakeDirs(platform::DirName(path), kDirMode);
  const std::string bytes = encodeCredentials(*this);
  platform::AtomicWriteOptions options;
  options.mode = kFileMode;
  try {
    platform::WriteFileAtomic(path, bytes, options);
  } catch (const Error& err) {
    if (Find<platform::RenameFailed>(err) != nullptr) throw err.Wrap("save credentials");
    throw;
  }
}

std::string Dir() {
  const std::string home = platform::HomeDir();
  if (home.empty()) throw Error("cannot find the home folder");
  const std::string dir = platform::JoinPath(home, ".zindle");
  platform::MakeDirs(dir, kDirMode);
  // MakeDirs leaves an existing folder as it is, and a new one is subject
  // to the umask; the folder holds tokens, so it is tightened every time.
  // A file system without permission bits is no reason to fail.
  platform::Chmod(dir, kDirMode);
  return dir;
}

std::string CredentialsPath(const std::string& env) {
  return platform::JoinPath(Dir(), "credentials-" + env);
}

std::string CredentialsLockPath(const std::string& env) {
  return platform::JoinPath(Dir(), "credentials-" + env + ".lock");
}

std::optional<Credentials> UpdateCredentials(
    const std::string& env, const std::function<Update(std::optional<Credentials>&)>& change) {
  const std::string path = CredentialsPath(env);
  const platform::FileLock lock =
      platform::FileLock::Acquire(CredentialsLockPath(env), kCredentialsLockWait);
  std::optional<Credentials> current = LoadCredentialsFile(path);
  if (current) current->FileEnv = env;
  const Update what = change(current);
  if (!current) return current;
  // A record `change` put in place (a new sign-in) belongs here too.
  current->FileEnv = env;
  if (what == Update::kSave) {
    // Back to the file it was read from, whatever its Env says: a file
    // without "env" loads as "prod", and saving by Env would overwrite
    // another environment's sign-in.
    current->SaveFile(path);
  }
  return current;
}

std::optional<Credentials> UpdateCredentialsOf(
    const Credentials& held, const std::function<Update(std::optional<Credentials>&)>& change) {
  // Guessing the file from `Env` is exactly what must not happen: that
  // member says what the file claims, not which file the run uses.
  if (held.FileEnv.empty()) {
    throw Error("save credentials: the record was not read from any environment's file");
  }
  return UpdateCredentials(held.FileEnv, change);
}

Credentials ReplaceCredentials(const std::string& env, const Credentials& fresh) {
  return *UpdateCredentials(env, [&](std::optional<Credentials>& current) {
    current = fresh;
    return Update::kSave;
  });
}

bool RemoveCredentials(const std::string& env) {
  const std::string path = CredentialsPath(env);
  const platform::FileLock lock =
      platform::FileLock::Acquire(CredentialsLockPath(env), kCredentialsLockWait);
  return platform::RemoveFile(path);
}

std::optional<Credentials> LoadCredentials(const std::string& env) {
  std::optional<Credentials> c = LoadCredentialsFile(CredentialsPath(env));
  if (c) c->FileEnv = env;
  return c;
}

std::optional<Credentials> LoadCredentialsFile(const std::string& path) {
  const std::optional<std::string> bytes = platform::ReadFileIfExists(path);
  if (!bytes) return std::nullopt;
  Credentials c;
  try {
    c = decodeCredentials(*bytes);
  } catch (const Error&) {
    // A damaged file is the same as no sign-in; the user is told to sign
    // in when a command needs one, and the next sign-in overwrites it.
    return std::nullopt;
  }
  if (c.Version != kCredentialsVersion) return std::nullopt;
  if (c.Env.empty()) c.Env = "prod";
  migrate(c.ZindleURL, retiredAPIURLs());
  migrate(c.Issuer, retiredIssuers());
  return c;
}

Credentials decodeCredentials(std::string_view bytes) {
  std::size_t start = 0;
  while (start < bytes.size() && (bytes[start] == ' ' || bytes[start] == '\t' ||
                                  bytes[start] == '\r' || bytes[start] == '\n')) {
    ++start;
  }
  const std::string_view text = bytes.substr(start);
  // Only the first value counts: a file with something after its object
  // (a second object, a stray line) still loads.
  const util::JSONScan scan = util::ScanValue(text);
  if (!scan.ok) throw Error("credentials: " + scan.error);
  const nlohmann::json doc =
      nlohmann::json::parse(text.substr(0, scan.end), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) throw Error("credentials: invalid JSON");
  // A top-level null decodes as an object without members, so it fails on
  // the first required member like an empty object would.
  if (!doc.is_object() && !doc.is_null()) throw Error("credentials: not a JSON object");
  const nlohmann::json obj = doc.is_null() ? nlohmann::json::object() : doc;

  for (const char* member : kRequired) {
    if (!obj.contains(member)) throw Error("credentials missing " + util::Quote(member));
  }

  Credentials c;
  readString(obj, "access_token", c.AccessToken);
  readString(obj, "refresh_token", c.RefreshToken);
  if (auto it = obj.find("expires_at"); !it->is_null()) {
    if (!it->is_number()) throw typeError("expires_at", "a number");
    c.ExpiresAt = it->get<double>();
    if (!std::isfinite(c.ExpiresAt)) throw typeError("expires_at", "a number in range");
  }
  readString(obj, "issuer", c.Issuer);
  readString(obj, "client_id", c.ClientID);
  readString(obj, "zindle_url", c.ZindleURL);
  readString(obj, "env", c.Env);
  readString(obj, "email", c.Email);
  readString(obj, "org_id", c.OrgID);
  readString(obj, "active_org_id", c.ActiveOrgID);
  if (auto it = obj.find("version"); it != obj.end() && !it->is_null()) {
    // Integral text only: 2.0 is a float to a JSON decoder and is refused,
    // like "2".
    if (!it->is_number_integer()) throw typeError("version", "an integer");
    const bool fits = it->is_number_unsigned()
                          ? it->get<std::uint64_t>() <=
                                static_cast<std::uint64_t>(std::numeric_limits<int>::max())
                          : it->get<std::int64_t>() >= std::numeric_limits<int>::min() &&
                                it->get<std::int64_t>() <= std::numeric_limits<int>::max();
    if (!fits) throw typeError("version", "an integer in range");
    c.Version = static_cast<int>(it->get<std::int64_t>());
  }
  return c;
}

std::string encodeCredentials(const Credentials& c) {
  if (!std::isfinite(c.ExpiresAt)) {
    // JSON has no text for these; writing one would make the file unreadable.
    throw Error("credentials: expires_at: not a finite number");
  }
  // Ascending byte order of the member names, fixed here rather than left
  // to a JSON library, because the file's exact text is part of its format.
  const std::pair<const char*, std::string> members[] = {
      {"access_token", util::EncodeString(c.AccessToken)},
      {"active_org_id", util::EncodeString(c.ActiveOrgID)},
      {"client_id", util::EncodeString(c.ClientID)},
      {"email", util::EncodeString(c.Email)},
      {"env", util::EncodeString(c.Env)},
      {"expires_at", util::FormatFloatPlain(c.ExpiresAt)},
      {"issuer", util::EncodeString(c.Issuer)},
      {"org_id", util::EncodeString(c.OrgID)},
      {"refresh_token", util::EncodeString(c.RefreshToken)},
      {"version", std::to_string(c.Version)},
      {"zindle_url", util::EncodeString(c.ZindleURL)},
  };
  std::string out = "{\n";
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out += ",\n";
    first = false;
    out += "  \"";
    out += name;
    out += "\": ";
    out += value;
  }
  out += "\n}";
  return out;
}

}  // namespace zindle::config
