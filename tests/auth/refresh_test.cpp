#include "auth/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "auth/auth.h"
#include "config/credentials.h"
#include "exits/error.h"
#include "exits/exits.h"
#include "fake_idp.h"
#include "support/testenv.h"

namespace zindle::auth {
namespace {

using testing::Answer;
using ::testing::EndsWith;
using testing::FormValue;
using ::testing::HasSubstr;
using testing::InOrder;
using testing::SignInSeams;
using ::testing::StartsWith;
using zindle::testing::ReadFile;

constexpr double kStart = SignInSeams::kStart;
const Answer kRefused{400, R"({"error":"invalid_grant","error_description":"Token is not active"})",
                      ""};

class RefreshTest : public ::testing::Test {
 protected:
  // Saves credentials of "prod" whose access token expires `expiresIn`
  // seconds after the fake clock's now.
  config::Credentials store(double expiresIn, const std::string& accessToken = "at-old",
                            const std::string& refreshToken = "rt-old") {
    config::Credentials c;
    c.AccessToken = accessToken;
    c.RefreshToken = refreshToken;
    c.ExpiresAt = seams_.NowSeconds() + expiresIn;
    c.Issuer = idp_.issuer();
    c.ClientID = "zindle-cli";
    c.ZindleURL = "https://api.example";
    c.Env = "prod";
    c.Email = "ada@example.com";
    c.OrgID = "org-1";
    c.ActiveOrgID = "org-2";
    c.Save();
    return c;
  }
  std::string path() const { return config::CredentialsPath("prod"); }

  zindle::testing::IsolatedEnv env_;
  SignInSeams seams_;
  testing::FakeIdP idp_;
};

const Answer kNewTokens{
    200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":900})", ""};

TEST_F(RefreshTest, RefreshesOnlyWhenDueForcedOrExpired) {
  struct Case {
    const char* name;
    double expiresIn;
    bool force;
    bool refreshed;
  };
  const Case cases[] = {
      {"61 s left", 61, false, false},
      {"60 s left", 60, false, true},
      {"expired an hour ago", -3600, false, true},
      {"far from expiry, forced", 3600, true, true},
  };
  idp_.OnToken(InOrder({kNewTokens}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.expiresIn);
    const std::size_t before = idp_.tokenRequests().size();
    const auto creds = ValidCredentials("prod", c.force);
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(idp_.tokenRequests().size() - before, c.refreshed ? 1u : 0u);
    EXPECT_EQ(creds->AccessToken, c.refreshed ? "at-new" : "at-old");
    EXPECT_EQ(config::LoadCredentials("prod")->AccessToken, creds->AccessToken);
  }
}

TEST_F(RefreshTest, LocalSignInIsNeverRefreshed) {
  config::Credentials c;
  c.AccessToken = "api-key";
  c.ExpiresAt = kStart - 3600;
  c.Issuer = "local";
  c.ClientID = "local";
  c.ZindleURL = "http://localhost:8100";
  c.Env = "prod";
  c.Save();
  for (bool force : {false, true}) {
    const auto creds = ValidCredentials("prod", force);
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->AccessToken, "api-key");
  }
  EXPECT_TRUE(idp_.tokenRequests().empty());
}

TEST_F(RefreshTest, NoFileIsNotSignedIn) {
  EXPECT_FALSE(ValidCredentials("prod", false).has_value());
  EXPECT_TRUE(idp_.tokenRequests().empty());
}

TEST_F(RefreshTest, RefreshSendsTheGrantAndKeepsTheRestOfTheRecord) {
  store(30);
  idp_.OnToken(InOrder({kNewTokens}));
  const auto creds = ValidCredentials("prod", false);
  ASSERT_TRUE(creds.has_value());
  const auto requests = idp_.tokenRequests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "client_id=zindle-cli&grant_type=refresh_token&refresh_token=rt-old");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");

  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "at-new");
  EXPECT_EQ(saved->RefreshToken, "rt-new");
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 900);
  EXPECT_EQ(saved->Email, "ada@example.com");
  EXPECT_EQ(saved->OrgID, "org-1");
  EXPECT_EQ(saved->ActiveOrgID, "org-2");
  EXPECT_EQ(saved->ZindleURL, "https://api.example");
}

TEST_F(RefreshTest, AnswerWithoutRefreshTokenOrLifetimeKeepsOldTokenAndGivesFiveMinutes) {
  store(30);
  idp_.OnToken(InOrder({{200, R"({"access_token":"at-new"})", ""}}));
  const auto creds = ValidCredentials("prod", false);
  ASSERT_TRUE(creds.has_value());
  const auto saved = config::LoadCredentials("prod");
  EXPECT_EQ(saved->AccessToken, "at-new");
  EXPECT_EQ(saved->RefreshToken, "rt-old");
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 300);
}

TEST_F(RefreshTest, RefusalMeansSignedOutAndLeavesTheFile) {
  struct Case {
    const char* name;
    Answer answer;
  };
  const Case cases[] = {
      {"invalid_grant", kRefused},
      {"revoked (401)", {401, R"({"error":"unauthorized_client"})", ""}},
      {"200 but not JSON", {200, "<html>login</html>", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(30);
    const std::string before = ReadFile(path());
    idp_.OnToken(InOrder({c.answer}));
    EXPECT_FALSE(ValidCredentials("prod", false).has_value());
    EXPECT_EQ(ReadFile(path()), before);
  }
}

TEST_F(RefreshTest, RefreshReportsRefusalAsFlowError) {
  config::Credentials c = store(30);
  const config::Credentials original = c;
  idp_.OnToken(InOrder({kRefused}));
  const Error err = zindle::testing::ErrorFrom([&] { Refresh(c); });
  EXPECT_EQ(err.message(),
            "refresh failed: 400 "
            R"({"error":"invalid_grant","error_description":"Token is not active"})"
            ". Run `zindle login`.");
  EXPECT_NE(Find<FlowError>(err), nullptr);
  EXPECT_EQ(c.AccessToken, original.AccessToken);
  EXPECT_EQ(c.RefreshToken, original.RefreshToken);
}

TEST_F(RefreshTest, UnreachableProviderIsExitFourNamingTheIssuer) {
  config::Credentials c = store(30);
  c.Issuer = "http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort()) + "/realms/test";
  c.Save();
  const std::string before = ReadFile(path());
  const Error err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_THAT(err.message(), StartsWith("Cannot reach " + c.Issuer + " ("));
  EXPECT_THAT(err.message(), EndsWith(")."));
  EXPECT_EQ(Find<FlowError>(err), nullptr);
  EXPECT_EQ(ReadFile(path()), before);
}

TEST_F(RefreshTest, SlowProviderHitsTheDeadline) {
  // Accepts the request and answers nothing until the test ends.
  zindle::testing::RawServer slow([](int, const std::string&, zindle::testing::RawServer& self) {
    self.WaitForStop(std::chrono::seconds(30));
  });
  config::Credentials c = store(30);
  c.Issuer = slow.url() + "/realms/test";
  c.Save();
  SetRequestTimeout(std::chrono::milliseconds(100));
  const Error err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  slow.Stop();
  EXPECT_EQ(exits::Code(err), exits::kUnreachable);
  EXPECT_THAT(err.message(), StartsWith("Cannot reach " + c.Issuer + " ("));
  EXPECT_THAT(err.message(), HasSubstr("deadline"));
}

TEST_F(RefreshTest, RedirectIsReportedNotFollowed) {
  store(30);
  const std::string before = ReadFile(path());
  idp_.OnToken(InOrder({{302, "", "https://auth.new.example/realms/vyr"}}));
  const Error err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  const auto* redirect = Find<RedirectError>(err);
  ASSERT_NE(redirect, nullptr);
  EXPECT_EQ(redirect->What, "refresh failed");
  EXPECT_EQ(redirect->Status, 302);
  EXPECT_EQ(redirect->Location, "https://auth.new.example/realms/vyr");
  EXPECT_THAT(err.message(),
              StartsWith("refresh failed: the issuer host redirected (302) to "
                         "https://auth.new.example/realms/vyr. The CLI does not replay"));
  EXPECT_EQ(exits::Code(err), exits::kFailure);
  EXPECT_EQ(ReadFile(path()), before);
  EXPECT_EQ(idp_.tokenRequests().size(), 1u);
}

TEST_F(RefreshTest, SaveFailureIsAnErrorAndLeavesTheFile) {
  // The record names an environment whose file cannot be replaced: a
  // folder stands in its place.
  store(30);
  std::string text = ReadFile(path());
  const std::string marker = "\"env\": \"prod\"";
  text.replace(text.find(marker), marker.size(), "\"env\": \"blocked\"");
  zindle::testing::WriteFile(path(), text);
  const std::string blocked = config::CredentialsPath("blocked");
  std::filesystem::create_directories(blocked + "/inside");

  idp_.OnToken(InOrder({kNewTokens}));
  const Error err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  EXPECT_EQ(Find<FlowError>(err), nullptr);
  EXPECT_THAT(err.message(), HasSubstr("save credentials"));
  EXPECT_EQ(ReadFile(path()), text);
  for (const auto& entry : std::filesystem::directory_iterator(config::Dir())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(EndsWith(".tmp")));
  }
}

// ---------------------------------------------------------------- races

// Another process's refresh, simulated: when the stand-in refuses a
// refresh token it first saves what that other process would have saved.
TEST_F(RefreshTest, RefusalAfterAnotherProcessRefreshedUsesItsTokens) {
  struct Case {
    const char* name;
    // What the other process leaves in the file; nothing removes it.
    std::optional<double> otherExpiresIn;
    const char* otherRefreshToken;
    std::vector<Answer> answers;  // the provider's answers, in order
    std::size_t wantRequests;
    const char* wantAccessToken;  // null: not signed in
  };
  const Case cases[] = {
      {"fresh tokens in the file", 3600, "rt-other", {kRefused}, 1, "at-other"},
      {"tokens in the file due too, refreshed",
       30,
       "rt-other",
       {kRefused, kNewTokens},
       2,
       "at-new"},
      {"tokens in the file refused too: final", 30, "rt-other", {kRefused, kRefused}, 2, nullptr},
      {"file unchanged", std::nullopt, "rt-old", {kRefused}, 1, nullptr},
      {"other process signed out", std::nullopt, nullptr, {kRefused}, 1, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(30);
    const std::size_t before = idp_.tokenRequests().size();
    auto answers = InOrder(c.answers);
    idp_.OnToken([&](const std::string& body) {
      if (FormValue(body, "refresh_token") == "rt-old") {
        if (c.otherRefreshToken == nullptr) {
          std::filesystem::remove(path());
        } else if (c.otherExpiresIn) {
          store(*c.otherExpiresIn, "at-other", c.otherRefreshToken);
        }
      }
      return answers(body);
    });
    const auto creds = ValidCredentials("prod", false);
    EXPECT_EQ(idp_.tokenRequests().size() - before, c.wantRequests);
    if (c.wantAccessToken == nullptr) {
      EXPECT_FALSE(creds.has_value());
    } else {
      ASSERT_TRUE(creds.has_value());
      EXPECT_EQ(creds->AccessToken, c.wantAccessToken);
    }
    if (c.wantRequests == 2) {
      EXPECT_EQ(FormValue(idp_.tokenRequests().back().body, "refresh_token"), "rt-other");
    }
  }
}

// Two refreshes of one sign-in at the same moment against a provider that
// rotates refresh tokens: each token is accepted once, a reused one gets
// invalid_grant. The stand-in holds both requests until both have arrived
// (so both really send the same token) and answers the loser only once the
// winner's whole refresh, save included, is done.
TEST_F(RefreshTest, ConcurrentRefreshesBothEndSignedIn) {
  store(30, "at-0", "rt-0");

  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  int finished = 0;
  int issued = 0;
  std::set<std::string> live{"rt-0"};
  const auto limit = std::chrono::seconds(10);
  idp_.OnToken([&](const std::string& body) -> Answer {
    std::unique_lock lock(mu);
    ++arrived;
    cv.notify_all();
    cv.wait_for(lock, limit, [&] { return arrived >= 2; });
    if (live.erase(FormValue(body, "refresh_token")) == 1) {
      ++issued;
      live.insert("rt-" + std::to_string(issued));
      return {200,
              R"({"access_token":"at-)" + std::to_string(issued) + R"(","refresh_token":"rt-)" +
                  std::to_string(issued) + R"(","expires_in":300})",
              ""};
    }
    cv.wait_for(lock, limit, [&] { return finished >= 1; });
    return kRefused;
  });

  std::optional<config::Credentials> results[2];
  std::string failures[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&, i] {
      try {
        results[i] = ValidCredentials("prod", false);
      } catch (const Error& err) {
        failures[i] = err.message();
      }
      std::lock_guard lock(mu);
      ++finished;
      cv.notify_all();
    });
  }
  for (auto& t : threads) t.join();

  EXPECT_EQ(idp_.tokenRequests().size(), 2u);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(results[i]->AccessToken, "at-1");
    EXPECT_EQ(results[i]->RefreshToken, "rt-1");
  }
  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "at-1");
  EXPECT_EQ(saved->RefreshToken, "rt-1");
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 300);
}

}  // namespace
}  // namespace zindle::auth
