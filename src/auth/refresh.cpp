#include "auth/refresh.h"

#include <chrono>
#include <map>
#include <utility>

#include "auth/auth.h"
#include "exits/exits.h"

namespace zindle::auth {

namespace {

constexpr std::chrono::seconds kRefreshMargin{60};

bool needsRefresh(const config::Credentials& creds) {
  return creds.ExpiresWithin(kRefreshMargin);
}

// After the provider refused `refusedToken`: the credentials another process
// saved meanwhile, when the file holds a different refresh token, refreshed
// in turn if they too are about to expire; nothing otherwise. A refusal of
// that second refresh is final, so two processes can never bounce refusals
// between them.
std::optional<config::Credentials> afterRefusal(const std::string& env,
                                                const std::string& refusedToken) {
  std::optional<config::Credentials> latest = config::LoadCredentials(env);
  if (!latest || latest->RefreshToken == refusedToken) return std::nullopt;
  if (latest->IsLocal() || !needsRefresh(*latest)) return latest;
  try {
    Refresh(*latest);
  } catch (const Error& err) {
    if (Find<FlowError>(err) != nullptr) return std::nullopt;
    throw;
  }
  return latest;
}

}  // namespace

void Refresh(config::Credentials& creds) {
  const std::map<std::string, std::string> fields{{"client_id", creds.ClientID},
                                                  {"grant_type", "refresh_token"},
                                                  {"refresh_token", creds.RefreshToken}};
  FormResult result;
  try {
    result = postForm(endpoint(creds.Issuer, "token"), fields);
  } catch (const Error& err) {
    throw exits::New("Cannot reach " + creds.Issuer + " (" + err.message() + ").",
                     exits::kUnreachable);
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
  // Changed on a copy, so a failed save leaves the caller's record intact.
  config::Credentials updated = creds;
  updated.AccessToken = token.AccessToken;
  if (!token.RefreshToken.empty()) updated.RefreshToken = token.RefreshToken;
  updated.ExpiresAt = expiry(token.ExpiresIn);
  updated.Save();
  creds = std::move(updated);
}

std::optional<config::Credentials> ValidCredentials(const std::string& env, bool force) {
  std::optional<config::Credentials> creds = config::LoadCredentials(env);
  if (!creds || creds->IsLocal()) return creds;
  if (!force && !needsRefresh(*creds)) return creds;
  const std::string sent = creds->RefreshToken;
  try {
    Refresh(*creds);
    return creds;
  } catch (const Error& err) {
    if (Find<FlowError>(err) == nullptr) throw;
  }
  return afterRefusal(env, sent);
}

}  // namespace zindle::auth
