// The fixture of the doctor tests: stand-ins for the service, the identity
// provider and the release list on 127.0.0.1, a fixed clock and time zone,
// and a PATH without zindle.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cli/cli_testing.h"
#include "cli/vault_fixture.h"
#include "config/credentials.h"
#include "hosts/hosts.h"
#include "http/http.h"
#include "platform/clock.h"
#include "support/release_standin.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::cli {

// 2024-03-01 12:00:00 UTC.
inline constexpr std::int64_t kNow = 1709294400;
inline constexpr const char* kZurich = "https://api.zindlehq.net";
inline constexpr const char* kMumbai = "https://api.in.zindlehq.net";
// meSummary turns this body into "org=org-1, teams=2", the text the round-trip tests expect.
inline constexpr const char* kMe = R"({"org_id":"org-1","teams":[{"name":"a"},{"name":"b"}]})";

inline platform::TimePoint At(std::int64_t unixSeconds) {
  return platform::TimePoint(std::chrono::seconds(unixSeconds));
}

// The identity provider's token endpoint.
class TokenEndpoint {
 public:
  // The handler runs on the server's thread while a test uses Answer or calls, hence the lock in
  // all three. It takes a POST on any path, so the path in issuer() need not match a route.
  TokenEndpoint() {
    server_.server().Post(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      ++calls_;
      res.status = status_;
      res.set_content(body_, "application/json");
      res.set_header("Connection", "close");
    });
    server_.Start();
  }
  std::string issuer() const { return server_.url() + "/realms/test"; }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int status_ = 200;
  // Counted from kNow, 300 seconds means an expiry at 12:05.
  std::string body_ = R"({"access_token":"at-fresh","expires_in":300})";
  int calls_ = 0;
  // Last member, so destroyed first: the lock, body and counter outlive the server whose handler
  // uses them.
  testing::StandIn server_;
};

class DoctorTest : public ::testing::Test {
 protected:
  // The clock and the executable path are process-wide hooks, so the destructor has to put them
  // back. The published release equals the CLI's own 0.7.4, which makes the freshness check pass
  // unless a test changes the list.
  DoctorTest() {
    iso_.env().Set("TZ", "UTC0");
    iso_.env().Unset("XDG_CONFIG_HOME");
    iso_.env().Set("PATH", noZindle_.path());
    iso_.env().Set("ZINDLE_URL", service_.url());
    hosts::executablePath = [] { return std::string("/opt/zindle/bin/zindle"); };
    platform::SetClock([] { return At(kNow); });
    releases_.Publish({"0.7.4"});
    service_.On("GET", "/health/live", testing::Answer{200, "{}"});
    service_.On("GET", "/api/v1/me", testing::Answer{200, kMe});
  }
  ~DoctorTest() override {
    platform::ResetClock();
    hosts::executablePath = savedExecutable_;
    http::testing::ResetHooks();
  }

  // Stores a sign-in for `prod` and returns the file's path.
  std::string SignIn(const std::string& url, bool local = false) {
    // In both modes the token expires 90 seconds after the fixed clock. The local form has no
    // refresh token and names "local" as its issuer; doctor skips the refresh for it.
    config::Credentials c;
    c.AccessToken = local ? "key-local-1" : "at-stored";
    c.RefreshToken = local ? "" : "rt-stored";
    c.ExpiresAt = static_cast<double>(kNow + 90);
    c.Issuer = local ? "local" : idp_.issuer();
    c.ClientID = local ? "local" : "zindle-cli";
    c.ZindleURL = url;
    c.Env = "prod";
    c.Save();
    return config::CredentialsPath("prod");
  }

  // The checks of a JSON run, by name: status and detail ("null" for none).
  static std::map<std::string, std::pair<std::string, std::string>> Checks(
      const testing::RunResult& r) {
    // A missing member throws from at(). A null detail becomes the text "null", which keeps it
    // apart from an empty one.
    std::map<std::string, std::pair<std::string, std::string>> out;
    const nlohmann::json doc = nlohmann::json::parse(r.out);
    for (const nlohmann::json& c : doc.at("checks")) {
      out[c.at("check").get<std::string>()] = {
          c.at("status").get<std::string>(),
          c.at("detail").is_null() ? "null" : c.at("detail").get<std::string>()};
    }
    return out;
  }
  // Each call is a complete doctor run, so recorded requests, refreshes and saved tokens carry
  // over to the next call. Exit status 0 is expected even when the named check fails.
  static std::pair<std::string, std::string> Check(const std::string& name,
                                                   const std::vector<std::string>& args = {}) {
    std::vector<std::string> all = {"--output", "json", "doctor"};
    all.insert(all.end(), args.begin(), args.end());
    const auto r = testing::RunZindle(all);
    EXPECT_EQ(r.status, 0) << r.err;
    // operator[] gives two empty strings for an unknown name, so a misspelt check fails the
    // comparison instead of throwing.
    return Checks(r)[name];
  }

  // Initialized before the constructor body replaces the hook, so it holds the earlier value.
  const std::function<std::string()> savedExecutable_ = hosts::executablePath;
  testing::IsolatedEnv iso_;
  testing::TempDir noZindle_;
  testing::ServiceStandIn service_;
  TokenEndpoint idp_;
  testing::ReleaseListStandIn releases_;
};

}  // namespace zindle::cli
