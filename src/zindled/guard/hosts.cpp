/*
 * Parses Host and Origin header texts and decides whether a listener may answer the request.
 * HostName is the strict parser underneath: it gives a lower-case name without port or nothing at
 * all, and both HostOfURL and CheckRequest build on it. Nothing here keeps state, so the functions
 * can be called from several threads at once.
 */
#include "zindled/guard/hosts.h"

#include <algorithm>

namespace zindle::zindled::guard {

namespace {

char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool validPort(std::string_view p) {
  return !p.empty() && p.size() <= 5 && std::all_of(p.begin(), p.end(), isDigit);
}

// A DNS name or dotted address: letters, digits, '-', '.', '_' only.
bool validName(std::string_view n) {
  if (n.empty() || n.size() > 253) return false;
  return std::all_of(n.begin(), n.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '-' || c == '.' ||
           c == '_';
  });
}

// Exactly four parts of one to three digits, each at most 255. The loop runs while i <= size so
// that a trailing dot is seen as an empty part: "1.2.3." reaches i = 6 and fails there.
bool isIPv4(std::string_view n) {
  int parts = 0;
  std::size_t i = 0;
  while (i <= n.size()) {
    std::size_t end = n.find('.', i);
    if (end == std::string_view::npos) end = n.size();
    std::string_view part = n.substr(i, end - i);
    if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), isDigit)) {
      return false;
    }
    if (std::stoi(std::string(part)) > 255) return false;
    ++parts;
    i = end + 1;
  }
  return parts == 4;
}

}  // namespace

bool IsAddressLiteral(std::string_view name) {
  if (name.size() > 2 && name.front() == '[' && name.back() == ']') return true;
  return isIPv4(name);
}

std::optional<std::string> HostName(std::string_view host) {
  std::string_view name;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    // The shortest literal accepted is "[::]", whose bracket closes at index 3. For "[::1]:80" it
    // closes at 4, giving name "[::1]" and rest ":80".
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    std::string_view inner = host.substr(1, close - 1);
    bool hexColons = std::all_of(inner.begin(), inner.end(), [](char c) {
      return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' || c == '.';
    });
    if (!hexColons || inner.find(':') == std::string_view::npos) return std::nullopt;
    name = host.substr(0, close + 1);
    rest = host.substr(close + 1);
  } else {
    std::size_t colon = host.find(':');
    name = host.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : host.substr(colon);
    if (!validName(name)) return std::nullopt;
  }
  // A bare trailing colon, as in "localhost:", leaves an empty port and is refused.
  if (!rest.empty() && (rest.front() != ':' || !validPort(rest.substr(1)))) return std::nullopt;
  return toLower(name);
}

std::string HostOfURL(std::string_view url) {
  std::size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return "";
  std::string_view authority = url.substr(scheme + 3);
  // Without a path, query or fragment the whole remainder is kept. User information before the
  // host contains '@', which HostName refuses, so the result is empty.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  return HostName(authority).value_or("");
}

Verdict CheckRequest(const HostPolicy& policy, std::string_view host,
                     const std::optional<std::string>& origin) {
  if (!host.empty()) {
    auto name = HostName(host);
    if (!name) return Verdict::kForeignHost;
    bool served = *name == "localhost" || IsAddressLiteral(*name) ||
                  std::find(policy.names.begin(), policy.names.end(), *name) != policy.names.end();
    if (!served) return Verdict::kForeignHost;
  }
  if (origin) {
    // Same origin only: a page this listener served itself. "null" (a
    // sandboxed frame, a file) and every other origin are foreign.
    std::string o = toLower(*origin);
    std::string h = toLower(host);
    if (h.empty() || (o != "http://" + h && o != "https://" + h)) return Verdict::kForeignOrigin;
  }
  return Verdict::kAllow;
}

}  // namespace zindle::zindled::guard
