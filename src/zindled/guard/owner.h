// The owner's secret and the browser sessions opened with it, in the
// manner of a notebook server's start-up token: the secret is made once,
// kept in an owner-only file of the data folder, and exchanged for a
// session cookie (HttpOnly, SameSite=Strict) that the approval page and
// the dashboard require. Other local users cannot read the file, so they
// can neither approve a sign-in nor read the dashboard.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace zindle::zindled::guard {

// The name of the session cookie.
inline constexpr const char* kSessionCookie = "zindled_session";
// The secret's file in the data folder.
inline constexpr const char* kOwnerSecretFile = "owner-secret";

// Equality that takes the same time wherever the texts differ.
bool SameSecret(std::string_view a, std::string_view b);
// A new random secret (256 bits, hexadecimal).
std::string NewOwnerSecret();
// The value of cookie `name` in a Cookie header ("" when absent).
std::string CookieValue(std::string_view cookieHeader, std::string_view name);

class OwnerSessions {
 public:
  using Clock = std::chrono::steady_clock;
  // An empty secret opens no session (no approval, no dashboard).
  explicit OwnerSessions(std::string secret,
                         std::chrono::seconds lifetime = std::chrono::hours(12));

  // Whether `candidate` is the owner's secret.
  bool IsSecret(std::string_view candidate) const;
  // A new session (its cookie value); the oldest sessions are dropped past
  // a bound, so nothing grows without end.
  std::string Open();
  // Whether `id` is a session opened here and not yet expired.
  bool Valid(std::string_view id);
  // The Set-Cookie header value for a session.
  static std::string SetCookie(const std::string& id);

 private:
  static constexpr std::size_t kMaxSessions = 64;
  std::string secret_;
  std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::map<std::string, Clock::time_point> sessions_;  // id → opened at
};

}  // namespace zindle::zindled::guard
