#include "auth/refresh.h"

#include <chrono>
#include <map>
#include <utility>

#include "auth/auth.h"
#include "exits/exits.h"
#include "http/http.h"

namespace zindle::auth {

namespace {

using config::Update;

constexpr std::chrono::seconds kRefreshMargin{60};

bool needsRefresh(const config::Credentials& creds) {
  return creds.ExpiresWithin(kRefreshMargin);
}

}  // namespace

namespace detail {

Error refreshNotAnswered(const std::string& issuer, const Error& err) {
  if (http::KindOf(err) == http::TransportError::Kind::kLocal) {
    return exits::New("Cannot send the refresh request to " + issuer + " (" + err.message() +
                          "): the failure is on this machine, not at the identity provider.",
                      exits::kFailure);
  }
  return exits::New("Cannot reach " + issuer + " (" + err.message() + ").", exits::kUnreachable);
}

}  // namespace detail

namespace {

// The refresh grant: `creds` with the provider's new tokens. Nothing is
// saved; the failures are those `Refresh` documents.
config::Credentials exchange(const config::Credentials& creds) {
  const std::map<std::string, std::string> fields{{"client_id", creds.ClientID},
                                                  {"grant_type", "refresh_token"},
                                                  {"refresh_token", creds.RefreshToken}};
  FormResult result;
  try {
    result = postForm(endpoint(creds.Issuer, "token"), fields);
  } catch (const Error& err) {
    throw detail::refreshNotAnswered(creds.Issuer, err);
  }
  checkRedirect("refresh failed", result.reply);
  if (result.reply.StatusCode != 200) {
    throw NewFlowError("refresh failed: " + std::to_string(result.reply.StatusCode) + " " +
                       result.body + ". Run `zindle login`.");
  }
  Token token;
  try {
    token = detail::decodeToken(result.body);
  } catch (const Error& err) {
    throw NewFlowError("refresh response is not JSON: " + err.message());
  }
  config::Credentials updated = creds;
  updated.AccessToken = token.AccessToken;
  if (!token.RefreshToken.empty()) updated.RefreshToken = token.RefreshToken;
  updated.ExpiresAt = expiry(token.ExpiresIn);
  return updated;
}

// Whether the file holds another sign-in than the one read before: another
// process refreshed, or signed in again, meanwhile.
bool replaced(const config::Credentials& now, const config::Credentials& before) {
  return now.RefreshToken != before.RefreshToken || now.AccessToken != before.AccessToken;
}

// Refreshes `current` (the file as read under the lock). When the provider
// refuses, a process that writes without the lock (an older zindle) may
// have rotated the token meanwhile: the file is read once more and a newer
// sign-in found there is used, refreshed in turn when it is due too. A
// refusal of that second refresh is final, so two processes can never
// bounce refusals between them.
Update refreshUnderLock(const std::string& env, std::optional<config::Credentials>& current) {
  try {
    current = exchange(*current);
    return Update::kSave;
  } catch (const Error& err) {
    if (Find<FlowError>(err) == nullptr) throw;
    std::optional<config::Credentials> latest = config::LoadCredentials(env);
    if (!latest || latest->RefreshToken == current->RefreshToken) throw;
    current = std::move(latest);
  }
  if (current->IsLocal() || !needsRefresh(*current)) return Update::kKeep;
  current = exchange(*current);
  return Update::kSave;
}

}  // namespace

void Refresh(config::Credentials& creds) {
  std::optional<config::Credentials> refreshed;
  config::UpdateCredentialsOf(creds, [&](std::optional<config::Credentials>& current) {
    if (!current) {
      // Signed out meanwhile: the caller gets its new tokens, but the file
      // stays gone.
      refreshed = exchange(creds);
      return Update::kKeep;
    }
    // The file's refresh token, not the one held: another process may have
    // rotated it meanwhile, and a rotating provider accepts each one once.
    // Only the tokens change; what another process saved (a selected
    // organisation, a new cell) stays.
    current = exchange(*current);
    refreshed = current;
    return Update::kSave;
  });
  creds = std::move(*refreshed);
}

std::optional<config::Credentials> ValidCredentials(const std::string& env, bool force) {
  std::optional<config::Credentials> creds = config::LoadCredentials(env);
  if (!creds || creds->IsLocal()) return creds;
  if (!force && !needsRefresh(*creds)) return creds;
  const config::Credentials seen = std::move(*creds);
  try {
    return config::UpdateCredentials(env, [&](std::optional<config::Credentials>& current) {
      // Signed out, or signed in with a local key, while this process
      // waited for the lock: nothing to refresh.
      if (!current || current->IsLocal()) return Update::kKeep;
      // Another process refreshed while this one waited: its tokens are as
      // good as new ones, and the provider would refuse the old token now.
      if (replaced(*current, seen) && !needsRefresh(*current)) return Update::kKeep;
      return refreshUnderLock(env, current);
    });
  } catch (const Error& err) {
    if (Find<FlowError>(err) != nullptr) return std::nullopt;
    throw;
  }
}

}  // namespace zindle::auth
