// Which proxy a request goes through, read from the environment the way
// libcurl reads it, so that a machine set up for curl works unchanged.
// Internal to the http module; only its own sources and tests include it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zindle::http::detail {

// The proxy URL for a request to `host` (a name or an address literal,
// without brackets) over `scheme` ("http" or "https"), as written in the
// environment; nothing when the request goes direct.
//
// http URLs read `http_proxy` (lower-case only: the upper-case form can be
// set by a web server's CGI environment from a request header), https URLs
// `https_proxy` then `HTTPS_PROXY`; both fall back to `all_proxy` then
// `ALL_PROXY`. `no_proxy` (else `NO_PROXY`) exempts hosts; see
// `NoProxyMatches`. Empty values count as unset.
std::optional<std::string> ProxyFromEnvironment(std::string_view scheme, std::string_view host);

// Whether a no_proxy list exempts `host`: comma-separated entries, blanks
// around them ignored; "*" exempts every host; a name matches itself and
// its subdomains (a leading "." is optional); an address literal or CIDR
// block ("10.0.0.0/8", "fd00::/8") matches addresses in it. Case does not
// matter.
bool NoProxyMatches(std::string_view noProxy, std::string_view host);

}  // namespace zindle::http::detail
