/*
 * Makes and compares the owner's secret and keeps the table of browser sessions in memory. A
 * session id is issued by Open, travels in the cookie that SetCookie words and CookieValue reads
 * back, and is judged by Valid. The table is shared between threads and touched under the mutex; a
 * restart forgets every session.
 */
#include "zindled/guard/owner.h"

#include <algorithm>

#include "platform/random.h"

namespace zindle::zindled::guard {

namespace {

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char b : bytes) {
    // Where char is signed, a byte such as 0xAF would otherwise be negative and index outside the
    // digits; here it gives "af".
    auto u = static_cast<unsigned char>(b);
    out += digits[u >> 4];
    out += digits[u & 15];
  }
  return out;
}

}  // namespace

bool SameSecret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

std::string NewOwnerSecret() {
  return hex(platform::SecureRandomBytes(32));
}

std::string CookieValue(std::string_view header, std::string_view name) {
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t end = header.find(';', i);
    if (end == std::string_view::npos) end = header.size();
    std::string_view pair = header.substr(i, end - i);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    std::size_t eq = pair.find('=');
    // The first cookie of that name wins, and its value is returned as sent, without unquoting.
    if (eq != std::string_view::npos && pair.substr(0, eq) == name) {
      return std::string(pair.substr(eq + 1));
    }
    i = end + 1;
  }
  return "";
}

OwnerSessions::OwnerSessions(std::string secret, std::chrono::seconds lifetime)
    : secret_(std::move(secret)), lifetime_(lifetime) {}

bool OwnerSessions::IsSecret(std::string_view candidate) const {
  // Two empty texts compare equal, so without the first test an empty secret would match an empty
  // candidate.
  return !secret_.empty() && SameSecret(candidate, secret_);
}

std::string OwnerSessions::Open() {
  std::string id = hex(platform::SecureRandomBytes(32));
  std::lock_guard<std::mutex> lock(mu_);
  // At 64 sessions the one opened earliest makes room, even if it is still in use.
  if (sessions_.size() >= kMaxSessions) {
    auto oldest =
        std::min_element(sessions_.begin(), sessions_.end(),
                         [](const auto& a, const auto& b) { return a.second < b.second; });
    sessions_.erase(oldest);
  }
  sessions_[id] = Clock::now();
  return id;
}

bool OwnerSessions::Valid(std::string_view id) {
  if (id.empty() || secret_.empty()) return false;
  std::lock_guard<std::mutex> lock(mu_);
  // Looked up by comparing every id in constant time, not by the map's
  // ordered search, so timing tells nothing about the ids.
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (SameSecret(it->first, id)) {
      // Age counts from opening; use does not extend it. The erase invalidates the iterator, so
      // the loop must end here.
      if (Clock::now() - it->second > lifetime_) {
        sessions_.erase(it);
        return false;
      }
      return true;
    }
  }
  return false;
}

std::string OwnerSessions::SetCookie(const std::string& id) {
  return std::string(kSessionCookie) + "=" + id + "; Path=/; HttpOnly; SameSite=Strict";
}

}  // namespace zindle::zindled::guard
