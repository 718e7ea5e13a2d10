/*
 * Drives ValidCredentials and Refresh against the fake provider and checks both the tokens
 * returned and the credentials file left behind. A test saves a sign-in with store, sets the token
 * handler, makes the call, then compares the file and the count of requests. Expiry is measured on
 * the fake clock, so a sign-in becomes due by the value stored and not by waiting. The later tests
 * let another process, several threads or several forked processes compete for one refresh token,
 * which the provider may accept only once.
 */
#include "auth/refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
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
#include "platform/filelock.h"
#include "support/gate.h"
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

// Members are built in the order declared and destroyed in reverse, so the isolated environment is
// in place before the clock and provider and outlasts them both. The credentials that store writes
// depend on all three: the file's place, the current time and the issuer URL.
class RefreshTest : public ::testing::Test {
 protected:
  explicit RefreshTest(testing::FakeIdP::Serving serving = testing::FakeIdP::Serving::Now)
      : idp_(serving) {}

  // Saves credentials of "prod" whose access token expires `expiresIn`
  // seconds after the fake clock's now, and returns them as read back.
  config::Credentials store(double expiresIn, const std::string& accessToken = "at-old",
                            const std::string& refreshToken = "rt-old") {
    config::Credentials c;
    c.AccessToken = accessToken;
    c.RefreshToken = refreshToken;
    // Relative to the fake clock: store(30) saves kStart + 30, which is 1700000030 while the clock
    // has not been moved.
    c.ExpiresAt = seams_.NowSeconds() + expiresIn;
    c.Issuer = idp_.issuer();
    c.ClientID = "zindle-cli";
    c.ZindleURL = "https://api.example";
    c.Env = "prod";
    c.Email = "ada@example.com";
    c.OrgID = "org-1";
    c.ActiveOrgID = "org-2";
    c.Save();
    return *config::LoadCredentials("prod");
  }
  std::string path() const { return config::CredentialsPath("prod"); }

  zindle::testing::IsolatedEnv env_;
  SignInSeams seams_;
  testing::FakeIdP idp_;
};

const Answer kNewTokens{
    200, R"({"access_token":"at-new","refresh_token":"rt-new","expires_in":900})", ""};

// The boundary is inclusive: with 61 seconds left the old token is still used, with 60 it is
// refreshed. Force refreshes whatever time is left.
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
  // One answer serves the whole table, since InOrder repeats its last.
  idp_.OnToken(InOrder({kNewTokens}));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.expiresIn);
    // The provider keeps its requests across cases, so each case counts only what it added.
    const std::size_t before = idp_.tokenRequests().size();
    const auto creds = ValidCredentials("prod", c.force);
    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(idp_.tokenRequests().size() - before, c.refreshed ? 1u : 0u);
    EXPECT_EQ(creds->AccessToken, c.refreshed ? "at-new" : "at-old");
    EXPECT_EQ(config::LoadCredentials("prod")->AccessToken, creds->AccessToken);
  }
}

// The token expired an hour ago, and the second round forces a refresh as well, yet the key must
// come back unchanged and no request may be sent.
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
  // Comparing the whole body pins the order of the fields as well as their values.
  EXPECT_EQ(requests[0].body, "client_id=zindle-cli&grant_type=refresh_token&refresh_token=rt-old");
  EXPECT_EQ(requests[0].headers.find("Content-Type")->second, "application/x-www-form-urlencoded");

  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "at-new");
  EXPECT_EQ(saved->RefreshToken, "rt-new");
  // The lifetime counts from the time of the refresh, not from the old expiry: 1700000000 + 900,
  // with the 30 seconds that were left not added.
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
  // With no expires_in in the answer the token is taken to last 300 seconds, so the expiry is
  // 1700000300.
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 300);
}

// A refusal gives an empty result, not an exception, and the file must stay the same byte for
// byte. A 200 whose body is not JSON counts as a refusal too.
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

// Called directly, Refresh throws the refusal that ValidCredentials turns into an empty result.
// The caller's record must keep its old tokens when that happens.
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

// An outage must not pass for a refusal: the error is no FlowError, ValidCredentials throws
// instead of returning empty, and the saved sign-in is kept for a later try.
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

TEST_F(RefreshTest, AFailureOfThisMachineIsNotBlamedOnTheProvider) {
  ZINDLE_SKIP_WHEN_PROBES_NEED_DESCRIPTORS();
  // The refresh request runs under the credentials lock, which holds a
  // descriptor of its own, so the failure is made where the request is
  // sent: the HTTP layer's own error for a machine out of descriptors.
  const std::string url = endpoint(idp_.issuer(), "token");
  idp_.OnToken(InOrder({kNewTokens}));
  // Shows that the same request succeeds while descriptors are available, so the failure below
  // comes from their lack alone.
  ASSERT_EQ(postForm(url, {{"grant_type", "refresh_token"}}).reply.StatusCode, 200);
  ZINDLE_SKIP_ON_WINDOWS("a Windows process has no small handle limit to exhaust");
  // Declared outside the block so that the error outlives the shortage; the closed-port request
  // and the checks then run with descriptors available again.
  Error local("no error");
  {
    zindle::testing::NoFreeDescriptors exhausted;
    local = zindle::testing::ErrorFrom([&] { postForm(url, {{"grant_type", "refresh_token"}}); });
  }
  const Error closed = zindle::testing::ErrorFrom([&] {
    postForm("http://127.0.0.1:" + std::to_string(zindle::testing::ClosedPort()) + "/token", {});
  });

  // Both errors go through the same function, which must tell them apart: running out of
  // descriptors gives kFailure, while a closed port gives kUnreachable and names the issuer.
  const Error err = detail::refreshNotAnswered("https://id.example/realms/z", local);
  EXPECT_EQ(err.message(),
            "Cannot send the refresh request to https://id.example/realms/z (too many open "
            "files): the failure is on this machine, not at the identity provider.");
  EXPECT_EQ(exits::Code(err), exits::kFailure);
  const Error unreachable = detail::refreshNotAnswered("https://id.example/realms/z", closed);
  EXPECT_THAT(unreachable.message(), StartsWith("Cannot reach https://id.example/realms/z ("));
  EXPECT_EQ(exits::Code(unreachable), exits::kUnreachable);
}

TEST_F(RefreshTest, SlowProviderHitsTheDeadline) {
  // Accepts the request and answers nothing until the test ends.
  zindle::testing::RawServer slow([](int, const std::string&, zindle::testing::RawServer& self) {
    self.WaitForStop(std::chrono::seconds(30));
  });
  config::Credentials c = store(30);
  c.Issuer = slow.url() + "/realms/test";
  c.Save();
  // This deadline runs in real time, unlike the fake clock. It is far below the 30 seconds the
  // server may hold the request, so the client must be the one to give up. The fixture's seams
  // reset it afterwards.
  SetRequestTimeout(std::chrono::milliseconds(100));
  const Error err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  // Ends the handler's wait, so the test does not sit out the rest of the 30 seconds.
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
  // A single request shows that the provider was not asked again after the redirect. Replaying the
  // form would have sent the refresh token to another host.
  EXPECT_EQ(idp_.tokenRequests().size(), 1u);
}

TEST_F(RefreshTest, SaveFailureIsAnErrorAndLeavesTheFile) {
  store(30);
  const std::string before = ReadFile(path());
  idp_.OnToken(InOrder({kNewTokens}));
  ZINDLE_SKIP_ON_WINDOWS("Windows has no per-process file-size limit (RLIMIT_FSIZE)");
  Error err("none");
  {
    // No file may grow past 16 bytes: the new file cannot be written.
    zindle::testing::ScopedFileSizeLimit limit(16);
    // The provider has already answered with new tokens at this point; it is the saving that
    // fails. The error is kept outside the block so that the limit is lifted before the checks.
    err = zindle::testing::ErrorFrom([&] { ValidCredentials("prod", false); });
  }
  EXPECT_EQ(Find<FlowError>(err), nullptr);
  EXPECT_THAT(err.message(), HasSubstr("File too large"));
  EXPECT_EQ(ReadFile(path()), before);
  // Only the credentials and their lock file may remain: a partly written file must not be left in
  // the directory.
  EXPECT_EQ(zindle::testing::DirEntries(config::Dir()),
            (std::vector<std::string>{"credentials-prod", "credentials-prod.lock"}));
}

TEST_F(RefreshTest, ARefreshIsSavedToTheFileTheRunSelected) {
  // india's file claims to be prod's; a refresh made for a run of india
  // must land in india's file and leave prod's sign-in alone.
  const struct {
    const char* name;
    std::function<std::optional<config::Credentials>()> refresh;
  } ways[] = {
      {"ValidCredentials", [] { return ValidCredentials("india", false); }},
      {"Refresh",
       [] {
         // Refresh is given no environment name, and this record's Env reads "prod", so a save
         // that went by Env would overwrite the wrong file.
         config::Credentials held = *config::LoadCredentials("india");
         Refresh(held);
         return std::optional<config::Credentials>(held);
       }},
  };
  for (const auto& way : ways) {
    SCOPED_TRACE(way.name);
    // prod's sign-in is an hour from expiry and needs no refresh of its own, so a change to its
    // file can only come from a misplaced save.
    store(3600, "at-prod", "rt-prod");
    const std::string prodBefore = ReadFile(path());
    // Written by hand because the file must disagree with its own name. Its expires_at of 1 is
    // long past, which makes ValidCredentials refresh without force.
    zindle::testing::WriteFile(
        config::CredentialsPath("india"),
        R"({"access_token":"at-indi","refresh_token":"rt-indi","expires_at":1,)"
        R"("issuer":")" +
            idp_.issuer() +
            R"(","client_id":"zindle-cli","zindle_url":"https://api.in.zindlehq.net",)"
            R"("env":"prod","version":2})");
    // Checks the premise: loading keeps the Env found in the file and does not correct it to
    // "india".
    ASSERT_EQ(config::LoadCredentials("india")->Env, "prod");
    idp_.OnToken(InOrder({kNewTokens}));
    const std::size_t before = idp_.tokenRequests().size();

    const auto creds = way.refresh();

    ASSERT_TRUE(creds.has_value());
    EXPECT_EQ(creds->AccessToken, "at-new");
    ASSERT_EQ(idp_.tokenRequests().size(), before + 1);
    // The token sent must be india's. Sending "rt-prod" would spend the refresh token of the other
    // sign-in.
    EXPECT_EQ(FormValue(idp_.tokenRequests().back().body, "refresh_token"), "rt-indi");
    const auto india = config::LoadCredentials("india");
    EXPECT_EQ(india->AccessToken, "at-new");
    EXPECT_EQ(india->RefreshToken, "rt-new");
    EXPECT_EQ(india->ZindleURL, "https://api.in.zindlehq.net");
    EXPECT_EQ(ReadFile(path()), prodBefore);
  }
}

TEST_F(RefreshTest, RefreshChangesOnlyTheTokensInTheFileAsItIsNow) {
  config::Credentials held = store(30);
  // Another process selects an organisation and moves the sign-in to
  // another cell after this one read the file.
  config::Credentials other = held;
  other.ActiveOrgID = "org-other";
  other.ZindleURL = "https://api.in.zindlehq.net";
  other.Save();
  idp_.OnToken(InOrder({kNewTokens}));

  // The record passed in still has "org-2" and the old URL. Saving it whole would undo the other
  // process's change, so the new tokens must be merged into the file's present contents.
  Refresh(held);

  EXPECT_EQ(held.AccessToken, "at-new");
  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->AccessToken, "at-new");
  EXPECT_EQ(saved->RefreshToken, "rt-new");
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 900);
  EXPECT_EQ(saved->ActiveOrgID, "org-other");
  EXPECT_EQ(saved->ZindleURL, "https://api.in.zindlehq.net");
}

TEST_F(RefreshTest, ReadingCredentialsThatNeedNoRefreshNeverTakesTheLock) {
  store(3600);
  // Held until the test ends, so a call that needed the lock would have to wait for it.
  const platform::FileLock held =
      platform::FileLock::Acquire(config::CredentialsLockPath("prod"), std::chrono::seconds(1));
  // Measured on the steady clock, because the fake one does not move by itself.
  const auto start = std::chrono::steady_clock::now();
  const auto creds = ValidCredentials("prod", false);
  ASSERT_TRUE(creds.has_value());
  EXPECT_EQ(creds->AccessToken, "at-old");
  // Far below the lock's wait: it was never waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_TRUE(idp_.tokenRequests().empty());
}

// ---------------------------------------------------------------- races

// Another process's refresh, simulated: when the stand-in refuses a
// refresh token it first saves what that other process would have saved.
TEST_F(RefreshTest, RefusalAfterAnotherProcessRefreshedUsesItsTokens) {
  struct Case {
    const char* name;
    // What the other process leaves in the file; nothing removes it.
    std::optional<double> otherExpiresIn;
    // Null deletes the file, whatever otherExpiresIn holds. With a token here but no
    // otherExpiresIn, the file is left as it was.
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
    // Runs while ValidCredentials waits for its answer, so the file changes after the old token
    // was read and before the refusal arrives. The handler refers to variables of this loop round,
    // so the requests must be over before the round ends.
    idp_.OnToken([&](const std::string& body) {
      // Only the old token sets off the other process. In the second case "rt-old" is refused and
      // the file gets "rt-other" with 30 seconds left; that is due as well, so it is sent next and
      // brings "at-new", two requests in all.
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
      // The second try must use the token read again from the file, not repeat the refused one.
      EXPECT_EQ(FormValue(idp_.tokenRequests().back().body, "refresh_token"), "rt-other");
    }
  }
}

// A provider that rotates refresh tokens: each token is accepted once and
// answered after `delay`, a reused one is refused at once. The delay keeps
// a winner's refresh in flight while the others arrive.
class RotatingProvider {
 public:
  explicit RotatingProvider(std::chrono::milliseconds delay) : delay_(delay) {}
  Answer operator()(const std::string& body) {
    std::string issued;
    {
      std::lock_guard lock(mu_);
      // Erasing checks and spends the token in one step under the lock, so of two requests with
      // the same token just one gets past here. The first "rt-0" yields "at-1" and "rt-1"; a
      // second "rt-0" is refused.
      if (live_.erase(FormValue(body, "refresh_token")) == 0) return kRefused;
      issued = std::to_string(++issued_);
      live_.insert("rt-" + issued);
    }
    // Sleeps without the lock, so a reused token is refused during the delay and not after it.
    std::this_thread::sleep_for(delay_);
    return {200,
            R"({"access_token":"at-)" + issued + R"(","refresh_token":"rt-)" + issued +
                R"(","expires_in":300})",
            ""};
  }

 private:
  std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::set<std::string> live_{"rt-0"};
  int issued_ = 0;
};

// Threads of one process refresh one sign-in at the same moment: one of
// them refreshes, the others wait for it and use its tokens.
TEST_F(RefreshTest, ConcurrentRefreshesAllEndSignedInWithOneRefresh) {
  store(30, "at-0", "rt-0");
  // Shared because the provider's mutex makes it impossible to copy, while a Handler must be
  // copyable. The copies then work on one set of live tokens.
  auto provider = std::make_shared<RotatingProvider>(std::chrono::milliseconds(100));
  idp_.OnToken([provider](const std::string& body) { return (*provider)(body); });

  constexpr int kThreads = 8;
  // Each thread writes only its own slot in the two arrays, and they are read after the joins, so
  // they need no lock.
  std::optional<config::Credentials> results[kThreads];
  std::string failures[kThreads];
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread function would end the whole test program, so the message is
      // kept and checked after the join.
      try {
        results[i] = ValidCredentials("prod", false);
      } catch (const Error& err) {
        failures[i] = err.message();
      }
    });
  }
  for (auto& t : threads) t.join();

  // One request proves that the other seven threads took the winner's tokens. Had another sent
  // "rt-0", it would show up here even if it later recovered.
  EXPECT_EQ(idp_.tokenRequests().size(), 1u);
  for (int i = 0; i < kThreads; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(failures[i], "");
    ASSERT_TRUE(results[i].has_value());
    EXPECT_EQ(results[i]->AccessToken, "at-1");
    EXPECT_EQ(results[i]->RefreshToken, "rt-1");
  }
  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->RefreshToken, "rt-1");
  EXPECT_DOUBLE_EQ(saved->ExpiresAt, kStart + 300);
}

// The same with processes: each child refreshes through the lock file, as
// separate zindle processes do.
// Processes sharing one sign-in refresh it at the same moment. The children
// are forked before the provider starts its threads and wait at a gate; an
// alarm ends a child that hangs.
class RefreshAcrossProcessesTest : public RefreshTest {
 protected:
  // The provider's port is bound at construction but nothing serves yet, so the issuer URL can be
  // saved before the fork.
  RefreshAcrossProcessesTest() : RefreshTest(testing::FakeIdP::Serving::Later) {}
};

TEST_F(RefreshAcrossProcessesTest, ConcurrentProcessesAllEndSignedIn) {
  ZINDLE_SKIP_ON_WINDOWS(
      "Windows has no fork; the lock file's Windows form (LockFileEx) is tested in tests/windows");
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer does not follow a child forked from a threaded process";
#endif
  // Saved before the fork. The children inherit the fake clock as it stands, so each finds 30
  // seconds left and a refresh due.
  store(30, "at-0", "rt-0");
  auto provider = std::make_shared<RotatingProvider>(std::chrono::milliseconds(100));
  // The rotating state stays in the parent, where the serving thread runs. The children reach it
  // over HTTP, so a token spent by one is spent for them all.
  idp_.OnToken([provider](const std::string& body) { return (*provider)(body); });

  constexpr int kProcesses = 8;
  zindle::testing::Gate gate;
  std::vector<pid_t> children;
  for (int i = 0; i < kProcesses; ++i) {
    children.push_back(zindle::testing::ForkAtGate(gate, 60, [] {
      const auto creds = ValidCredentials("prod", false);
      // The value returned becomes the child's exit status: 3 means that it ended signed out or
      // with tokens other than those of the first refresh.
      return creds && creds->AccessToken == "at-1" ? 0 : 3;
    }));
  }
  // The order matters: fork, serve, then open the gate. Serving earlier would fork a process with
  // threads, and opening earlier would let children call a provider that does not answer yet.
  idp_.Start();
  gate.Open();
  for (pid_t pid : children) {
    const zindle::testing::ChildEnd end = zindle::testing::WaitForChild(pid);
    // Tells a child ended by a signal, such as the alarm, from one that finished with the wrong
    // result.
    EXPECT_TRUE(end.exited) << "ended by signal " << end.signal;
    EXPECT_EQ(end.status, 0) << "0: signed in with the one refresh's tokens";
  }
  // Counted in the parent, which received the requests of all the children.
  EXPECT_EQ(idp_.tokenRequests().size(), 1u);
  EXPECT_EQ(config::LoadCredentials("prod")->RefreshToken, "rt-1");
}

}  // namespace
}  // namespace zindle::auth
