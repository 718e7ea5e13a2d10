// Where a libcurl without a CA bundle of its own (the portable Linux
// programs link one) finds the system's trusted certificate authorities.
// Internal to the http module; its own sources and tests include it.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace zindle::http::detail {

// The certificate authorities to trust: a PEM bundle or a folder of them.
struct CALocation {
  std::string path;
  bool folder = false;

  bool operator==(const CALocation&) const = default;
};

// The folder tried when none of the bundle files exists.
inline constexpr const char* kCAFolder = "/etc/ssl/certs";

// The first bundle file that `isFile` finds, tried in this order:
// Debian, Ubuntu, Arch and Gentoo's; Fedora and RHEL's two names;
// openSUSE's; Alpine's (and Arch's link to its bundle). Else `kCAFolder`
// when `isFolder` finds it, else nothing. Pure: the two questions are the
// caller's, so the table is tested without touching the system.
std::optional<CALocation> FindCALocation(const std::function<bool(const std::string&)>& isFile,
                                         const std::function<bool(const std::string&)>& isFolder);

// The system's location for this build's libcurl when the environment
// names none: looked up once per process where libcurl is linked without
// a default of its own (ca_default_search.cpp); nothing where libcurl
// brings its own (the loaded Debian libcurl, Schannel on Windows:
// ca_default_curl.cpp).
std::optional<CALocation> SystemCALocation();

}  // namespace zindle::http::detail
