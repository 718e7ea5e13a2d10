/*
 * Settles on a single source of trusted certificates by asking the caller's predicates about fixed
 * paths, files before the folder.
 */
#include "http/ca_search.h"

namespace zindle::http::detail {

namespace {

// Order matters: the first hit wins, so later entries are not even probed.
constexpr const char* kBundleFiles[] = {
    "/etc/ssl/certs/ca-certificates.crt",                 // Debian, Ubuntu, Arch, Gentoo
    "/etc/pki/tls/certs/ca-bundle.crt",                   // Fedora, RHEL
    "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem",  // Fedora, RHEL
    "/etc/ssl/ca-bundle.pem",                             // openSUSE
    "/etc/ssl/cert.pem",                                  // Alpine, Arch's link
};

}  // namespace

std::optional<CALocation> FindCALocation(const std::function<bool(const std::string&)>& isFile,
                                         const std::function<bool(const std::string&)>& isFolder) {
  for (const char* file : kBundleFiles) {
    if (isFile(file)) return CALocation{file, false};
  }
  // The true flag makes TrustFor set caPath instead of caFile.
  if (isFolder(kCAFolder)) return CALocation{kCAFolder, true};
  return std::nullopt;
}

}  // namespace zindle::http::detail
