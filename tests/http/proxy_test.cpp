/*
 * Checks the two decisions behind a request's proxy: whether a no-proxy list covers a host, and
 * which proxy, if one applies, the environment gives for a scheme and host. The first table passes
 * its list as an argument and sets no variables. The second works on the real process environment,
 * so its rows must each start from a cleared set. The two meet in the rows where no_proxy or
 * NO_PROXY overrules a proxy that is set.
 */
#include "http/proxy.h"

#include <gtest/gtest.h>

#include "support/testenv.h"

namespace zindle::http::detail {
namespace {

TEST(NoProxyMatches, NamesMatchThemselvesAndSubdomainsAndAddressesTheirBlocks) {
  struct Case {
    const char* noProxy;
    const char* host;
    bool matches;
  };
  const Case kCases[] = {
      {"*", "anything.example", true},
      {"example.com", "example.com", true},
      {"example.com", "api.example.com", true},
      {".example.com", "api.example.com", true},
      {".example.com", "example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil.net", false},
      {"EXAMPLE.com", "Api.Example.COM", true},
      {" other.net , example.com ", "api.example.com", true},
      {"other.net,,", "api.example.com", false},
      {"", "example.com", false},
      {"localhost,127.0.0.1", "127.0.0.1", true},
      {"10.0.0.0/8", "10.20.30.40", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"192.168.1.0/24", "192.168.1.77", true},
      {"192.168.1.0/24", "192.168.2.1", false},
      {"::1", "::1", true},
      {"[::1]", "::1", true},
      {"fd00::/8", "fd12:3456::1", true},
      {"fd00::/8", "fe80::1", false},
      {"10.0.0.0/8", "::1", false},
      {"127.0.0.1", "localhost", false},  // names are not resolved
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(std::string(c.noProxy) + " vs " + c.host);
    EXPECT_EQ(NoProxyMatches(c.noProxy, c.host), c.matches);
  }
}

TEST(ProxyFromEnvironment, ReadsTheVariablesInLibcurlsOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, const char*>> env;
    const char* scheme;
    const char* host;
    // nullopt means that no proxy applies, either because none is set or because the host is
    // exempt.
    std::optional<std::string> proxy;
  };
  // Rows that set two proxy variables give them different values, so the answer shows which one
  // was read: p1 from https_proxy=p1 and HTTPS_PROXY=p2 means lower case goes first.
  const Case kCases[] = {
      {"nothing set", {}, "https", "api.example.com", std::nullopt},
      {"http_proxy for http", {{"http_proxy", "p1:3128"}}, "http", "h.example", "p1:3128"},
      {"upper-case HTTP_PROXY ignored",
       {{"HTTP_PROXY", "p1:3128"}},
       "http",
       "h.example",
       std::nullopt},
      {"http_proxy not for https", {{"http_proxy", "p1:3128"}}, "https", "h.example", std::nullopt},
      {"https_proxy first",
       {{"https_proxy", "p1"}, {"HTTPS_PROXY", "p2"}},
       "https",
       "h.example",
       "p1"},
      {"HTTPS_PROXY too", {{"HTTPS_PROXY", "p2"}}, "https", "h.example", "p2"},
      {"all_proxy as fallback",
       {{"all_proxy", "p3"}, {"ALL_PROXY", "p4"}},
       "http",
       "h.example",
       "p3"},
      {"ALL_PROXY last", {{"ALL_PROXY", "p4"}}, "https", "h.example", "p4"},
      {"empty counts as unset",
       {{"https_proxy", ""}, {"ALL_PROXY", "p4"}},
       "https",
       "h.example",
       "p4"},
      {"no_proxy exempts",
       {{"https_proxy", "p1"}, {"no_proxy", "example"}},
       "https",
       "h.example",
       std::nullopt},
      {"NO_PROXY exempts",
       {{"https_proxy", "p1"}, {"NO_PROXY", "h.example"}},
       "https",
       "h.example",
       std::nullopt},
      {"no_proxy before NO_PROXY",
       {{"https_proxy", "p1"}, {"no_proxy", "other.net"}, {"NO_PROXY", "h.example"}},
       "https",
       "h.example",
       "p1"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    zindle::testing::ScopedEnv env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      // This has to come before the row's own values are set, or it would wipe them. Without it a
      // proxy configured on the machine running the tests could decide a row.
      env.Unset(name);
    }
    for (const auto& [name, value] : c.env) env.Set(name, value);
    EXPECT_EQ(ProxyFromEnvironment(c.scheme, c.host), c.proxy);
  }
}

}  // namespace
}  // namespace zindle::http::detail
