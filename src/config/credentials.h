// The per-environment credentials file: ~/.zindle/credentials-<env>.
//
// Loading is forgiving (a missing, damaged or outdated file means not
// signed in); saving is atomic, so concurrent processes never read half a
// file. The file layout is fixed: all eleven members, sorted, two-space
// indentation, no final line end.
#pragma once

#include <chrono>
#include <functional>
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

  // Not part of the file: the environment whose file this record was read
  // from (LoadCredentials, UpdateCredentials) or first written to (a new
  // sign-in), which is the environment the run selected. A change made
  // while a command runs, such as a re-targeted service URL, is saved to
  // that file, never by `Env`, which only says what the file claims about
  // itself (and reads as "prod" when the file does not say).
  std::string FileEnv;

  // True when the access token expires at or before now + d.
  bool ExpiresWithin(std::chrono::nanoseconds d) const;
  // A local API-key sign-in.
  bool IsLocal() const;
  // Writes this whole record to CredentialsPath(Env), replacing what is
  // there, without the lock: for a record that is the complete new content
  // of that file. A change to stored credentials goes through
  // UpdateCredentials instead.
  void Save();
  // The atomic write; sets Version to 2 first.
  void SaveFile(const std::string& path);
};

inline constexpr int kCredentialsVersion = 2;

// ~/.zindle, created with permission 0700 if missing.
std::string Dir();
// Dir()/credentials-<env>.
std::string CredentialsPath(const std::string& env);

// The environment's sign-in, with FileEnv set to `env`.
std::optional<Credentials> LoadCredentials(const std::string& env);
// The sign-in in the file at `path` (FileEnv left empty).
std::optional<Credentials> LoadCredentialsFile(const std::string& path);

// Dir()/credentials-<env>.lock: the side file whose lock serialises
// changes of that environment's credentials between processes.
std::string CredentialsLockPath(const std::string& env);

// How long a change waits for another process's change of the same
// credentials (a refresh is bounded by its own 10-second deadline).
inline constexpr std::chrono::seconds kCredentialsLockWait{30};

// What `UpdateCredentials` does once the change has looked at the file.
enum class Update {
  kKeep,  // nothing to write: the file stays as it is
  kSave,  // write the record the change left
};

// The one way to change stored credentials without losing another
// process's change: takes the environment's lock (CredentialsLockPath;
// readers never take it), reads the file again, hands the record as it is
// now to `change` (nothing when there is no usable sign-in), and on kSave
// writes what `change` left there atomically to the same file, still under
// the lock. `change` may do network work (a token refresh); everyone else
// who wants to change these credentials waits meanwhile, at most
// kCredentialsLockWait. The record handed over has FileEnv set to `env`.
// Returns the credentials as they stand afterwards.
// Throws what `change` throws (nothing is written then), and a failure to
// take the lock or to save. kSave when `change` left nothing writes
// nothing: the file is never removed here.
std::optional<Credentials> UpdateCredentials(
    const std::string& env, const std::function<Update(std::optional<Credentials>&)>& change);

// UpdateCredentials for the environment whose file `held` came from
// (`held.FileEnv`): how a holder of credentials saves a change it made to
// them. Throws, writing nothing, when `held` belongs to no file.
std::optional<Credentials> UpdateCredentialsOf(
    const Credentials& held, const std::function<Update(std::optional<Credentials>&)>& change);

// A new sign-in: writes `fresh` as the environment's whole file, whatever
// was there before, under the same lock (so it never lands in the middle
// of another process's change). Returns it with FileEnv set to `env`.
Credentials ReplaceCredentials(const std::string& env, const Credentials& fresh);

// Signing out: removes the environment's file under the same lock, so a
// change that is under way (a refresh waiting for the provider) finishes
// first instead of writing the sign-in back afterwards. False when there
// was no file.
bool RemoveCredentials(const std::string& env);

// The strict decoder: throws zindle::Error for bytes that are not an
// object, miss a required member, or hold a value of the wrong type.
Credentials decodeCredentials(std::string_view bytes);
// The exact file text of a record.
std::string encodeCredentials(const Credentials& c);

}  // namespace zindle::config
