/*
 * Picks the proxy URL for a request from environment variables, then drops it when the exemption
 * list covers the host. ProxyFromEnvironment looks for a proxy first and reads the list only if it
 * found one. NoProxyMatches walks that list entry by entry, trying an entry as an address or block
 * when the host is itself an address literal, and then as a name. Nothing is cached, so a call
 * sees the environment as it is then.
 */
#include "http/proxy.h"

#include <cstdlib>
#include <vector>

#include "http/socket.h"

namespace zindle::http::detail {

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A to Z change, whatever the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The first of the variables that is set and not empty.
std::optional<std::string> FirstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    // Copied, because a later change to the environment may invalidate the pointer from getenv.
    if (value != nullptr && *value != '\0') return std::string(value);
  }
  return std::nullopt;
}

// Whether the first `bits` bits of two addresses of the same family agree.
bool SamePrefix(const std::string& a, const std::string& b, unsigned bits) {
  // The size check keeps IPv4 and IPv6 apart; the bound on `bits` keeps a[whole] below in range.
  if (a.size() != b.size() || bits > a.size() * 8) return false;
  std::size_t whole = bits / 8;
  if (a.compare(0, whole, b, 0, whole) != 0) return false;
  unsigned rest = bits % 8;
  if (rest == 0) return true;
  auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (static_cast<unsigned char>(a[whole]) & mask) ==
         (static_cast<unsigned char>(b[whole]) & mask);
}

// An address entry ("10.1.2.3", "10.0.0.0/8", "::1", "[::1]") against the
// host's address bytes.
bool AddressEntryMatches(std::string_view entry, const std::string& hostBytes) {
  std::string_view address = entry;
  std::optional<unsigned> bits;
  if (std::size_t slash = entry.find('/'); slash != std::string_view::npos) {
    address = entry.substr(0, slash);
    std::string_view digits = entry.substr(slash + 1);
    // At most three digits, so stoul cannot overflow; a length such as 999 is turned down by
    // SamePrefix.
    if (digits.empty() || digits.size() > 3 ||
        digits.find_first_not_of("0123456789") != std::string_view::npos) {
      return false;
    }
    bits = static_cast<unsigned>(std::stoul(std::string(digits)));
  }
  if (address.size() >= 2 && address.front() == '[' && address.back() == ']') {
    address = address.substr(1, address.size() - 2);
  }
  auto entryBytes = AddressBytes(std::string(address));
  if (!entryBytes) return false;
  return SamePrefix(*entryBytes, hostBytes,
                    bits.value_or(static_cast<unsigned>(entryBytes->size() * 8)));
}

}  // namespace

bool NoProxyMatches(std::string_view noProxy, std::string_view host) {
  std::string name = Lower(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  auto hostBytes = AddressBytes(name);
  while (!noProxy.empty()) {
    std::size_t comma = noProxy.find(',');
    std::string_view entry = Trim(noProxy.substr(0, comma));
    noProxy = comma == std::string_view::npos ? std::string_view() : noProxy.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (hostBytes && AddressEntryMatches(entry, *hostBytes)) return true;
    std::string pattern = Lower(entry);
    if (pattern.front() == '.') pattern.erase(0, 1);
    while (!pattern.empty() && pattern.back() == '.') pattern.pop_back();
    if (pattern.empty()) continue;
    if (name == pattern) return true;
    // The character before the suffix must be a dot: "example.com" covers "api.example.com" but
    // not "badexample.com".
    if (name.size() > pattern.size() && name.ends_with(pattern) &&
        name[name.size() - pattern.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProxyFromEnvironment(std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy =
      scheme == "https" ? FirstSet({"https_proxy", "HTTPS_PROXY"}) : FirstSet({"http_proxy"});
  if (!proxy) proxy = FirstSet({"all_proxy", "ALL_PROXY"});
  if (!proxy) return std::nullopt;
  // The exemption applies equally to a proxy that came from the all_proxy fallback.
  if (auto noProxy = FirstSet({"no_proxy", "NO_PROXY"});
      noProxy && NoProxyMatches(*noProxy, host)) {
    return std::nullopt;
  }
  return proxy;
}

}  // namespace zindle::http::detail
