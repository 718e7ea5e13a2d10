#include "http/ca_search.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace zindle::http::detail {
namespace {

struct Case {
  const char* name;
  std::set<std::string> files;
  std::set<std::string> folders;
  std::optional<CALocation> want;
};

// Each distribution's own layout, as its ca-certificates package makes it.
TEST(CASearch, FindsEachDistributionsBundle) {
  const Case cases[] = {
      {"Debian and Ubuntu",
       {"/etc/ssl/certs/ca-certificates.crt"},
       {"/etc/ssl/certs"},
       CALocation{"/etc/ssl/certs/ca-certificates.crt", false}},
      {"Arch: the bundle and its cert.pem link",
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       {"/etc/ssl/certs"},
       CALocation{"/etc/ssl/certs/ca-certificates.crt", false}},
      {"Fedora and RHEL",
       {"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {"/etc/ssl/certs"},
       CALocation{"/etc/pki/tls/certs/ca-bundle.crt", false}},
      {"RHEL with only the extracted bundle",
       {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       {},
       CALocation{"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false}},
      {"openSUSE",
       {"/etc/ssl/ca-bundle.pem"},
       {"/etc/ssl/certs"},
       CALocation{"/etc/ssl/ca-bundle.pem", false}},
      {"Alpine", {"/etc/ssl/cert.pem"}, {}, CALocation{"/etc/ssl/cert.pem", false}},
      {"only a folder of certificates", {}, {"/etc/ssl/certs"}, CALocation{"/etc/ssl/certs", true}},
      {"nothing at all", {}, {}, std::nullopt},
      {"a folder where a bundle is expected is no bundle",
       {},
       {"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/cert.pem"},
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = FindCALocation([&](const std::string& p) { return c.files.count(p) > 0; },
                                      [&](const std::string& p) { return c.folders.count(p) > 0; });
    EXPECT_EQ(found, c.want);
  }
}

}  // namespace
}  // namespace zindle::http::detail
