// The per-environment credentials file: ~/.zindle/credentials-<env>.
//
// Loading is forgiving (a missing, damaged or outdated file means not
// signed in); saving is atomic, so concurrent processes never read half a
// file. The file layout is fixed: all eleven members, sorted, two-space
// indentation, no final line end.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zindle::config {

struct Credentials {
  std::string AccessToken;
  std::string RefreshToken;
  double ExpiresAt = 0;
  std::string Issuer;
  std::string ClientID;
  std::string ZindleURL;
  std::string Env;
  std::string Email;
  std::string OrgID;
  std::string ActiveOrgID;
  int Version = 0;

  // True when the access token expires at or before now + d.
  bool ExpiresWithin(std::chrono::nanoseconds d) const;
  // A local API-key sign-in.
  bool IsLocal() const;
  // Saves to CredentialsPath(Env).
  void Save();
  // The atomic write; sets Version to 2 first.
  void SaveFile(const std::string& path);
};

inline constexpr int kCredentialsVersion = 2;

// ~/.zindle, created with permission 0700 if missing.
std::string Dir();
// Dir()/credentials-<env>.
std::string CredentialsPath(const std::string& env);

std::optional<Credentials> LoadCredentials(const std::string& env);
std::optional<Credentials> LoadCredentialsFile(const std::string& path);

// The strict decoder: throws zindle::Error for bytes that are not an
// object, miss a required member, or hold a value of the wrong type.
Credentials decodeCredentials(std::string_view bytes);
// The exact file text of a record.
std::string encodeCredentials(const Credentials& c);

}  // namespace zindle::config
