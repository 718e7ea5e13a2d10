// Which Host and Origin a listener of the service answers, so a web page
// elsewhere cannot reach it through DNS rebinding (a name of the page's
// own domain made to resolve to 127.0.0.1) nor send it requests from a
// browser tab of another origin.
//
// Pure functions of the header texts: every listener (API and MCP,
// sign-in provider, dashboard) calls `CheckRequest` once per request,
// before routing, and refuses what it does not allow.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zindle::zindled::guard {

// The names a listener serves besides the ones always served: "localhost"
// and IP literals (a name that resolves by DNS is what a rebinding attack
// needs; an address typed as such is not one). Lower case, without port:
// the host of --public-url, a --listen name.
struct HostPolicy {
  std::vector<std::string> names;
};

enum class Verdict {
  kAllow,
  kForeignHost,    // answer 421: open it through a name it serves
  kForeignOrigin,  // answer 403: a page of another origin sent it
};

// The host name of a Host header value ("Example.com:8100" → "example.com",
// "[::1]:80" → "[::1]"), lower case; nothing when the value is not exactly
// a name or an IP literal with an optional numeric port (so
// "localhost:1@evil.example" or "a b" are no host at all).
std::optional<std::string> HostName(std::string_view host);
// The host name of an http(s) URL ("https://zindle.example/x" →
// "zindle.example"); empty when it has none.
std::string HostOfURL(std::string_view url);
// Whether a host name (as HostName returns it) is an IPv4 or bracketed IPv6 literal.
bool IsAddressLiteral(std::string_view name);

// The verdict on one request. `host` is the Host header (empty when the
// request had none: only non-browser clients omit it); `origin` the Origin
// header when there was one. An Origin is allowed only when it is this
// very listener: "http://" or "https://" followed by the request's Host.
Verdict CheckRequest(const HostPolicy& policy, std::string_view host,
                     const std::optional<std::string>& origin);

}  // namespace zindle::zindled::guard
