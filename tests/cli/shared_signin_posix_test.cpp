// One sign-in shared by several processes at once: forked processes
// refresh it, move it to another cell and select organisations while
// another process keeps reading the file. The identity provider rotates
// refresh tokens (each is accepted once), the way a real one does, so a
// writer that puts back an older copy of the file signs everyone out.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/api.h"
#include "auth/refresh.h"
#include "cli/cli_testing.h"
#include "config/credentials.h"
#include "exits/error.h"
#include "http/http.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "support/cells.h"
#include "support/gate.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kZurich = "https://api.zindlehq.net";
constexpr const char* kMumbai = "https://api.in.zindlehq.net";
constexpr const char* kOrgA = "3f2b8c1e-0d4a-4e6b-9a7c-5b1d2e3f4a5b";
constexpr const char* kOrgB = "acbd0000-1111-4222-8333-444455556666";

// The number in a token "rt-<n>"; -1 for anything else.
long TokenNumber(const std::string& token) {
  if (token.rfind("rt-", 0) != 0) return -1;
  try {
    return std::stol(token.substr(3));
  } catch (const std::exception&) {
    return -1;
  }
}

// The threads of this process. A child forked while another thread holds
// a lock can find it held for good: glibc's allocator guards against that,
// GCC's AddressSanitizer allocator does not. So the children are forked
// before the stand-ins start their threads, and wait at a gate.
[[maybe_unused]] std::size_t ThreadCount() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// A forked process that runs `body` once `gate` opens; a failure is written
// to `log` and ends the process with status 1. A process that hangs is
// ended by an alarm.
pid_t Fork(Gate& gate, const std::string& log, const std::function<std::string()>& body) {
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid != 0) return pid;
  alarm(120);
  gate.Wait();
  std::string failure;
  try {
    failure = body();
  } catch (const Error& err) {
    failure = "error: " + err.message();
  } catch (const std::exception& err) {
    failure = std::string("exception: ") + err.what();
  }
  if (!failure.empty()) {
    std::ofstream(log) << failure;
    _exit(1);
  }
  _exit(0);
}

class SharedSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The provider: refresh token rt-<n> is exchanged once, for rt-<n+1>.
    idp_.server().Post("/realms/z/protocol/openid-connect/token",
                       [this](const httplib::Request& req, httplib::Response& res) {
                         std::this_thread::sleep_for(10ms);
                         std::unique_lock lock(mu_);
                         if (ordered_) {
                           // Only once a request is held at zurich.
                           cv_.wait_for(lock, 30s, [this] { return zurichReached_; });
                         }
                         if (req.get_param_value("refresh_token") != valid_) {
                           res.status = 400;
                           res.set_content(R"({"error":"invalid_grant"})", "application/json");
                           return;
                         }
                         const std::string n = std::to_string(++issued_);
                         valid_ = "rt-" + n;
                         cv_.notify_all();
                         res.set_content(R"({"access_token":"at-)" + n +
                                             R"(","refresh_token":"rt-)" + n +
                                             R"(","expires_in":900})",
                                         "application/json");
                       });
    // Zurich refuses every request, slowly, naming mumbai as the home cell.
    zurich_.server().Get(".*", [this](const httplib::Request&, httplib::Response& res) {
      std::this_thread::sleep_for(100ms);
      {
        std::unique_lock lock(mu_);
        zurichReached_ = true;
        cv_.notify_all();
        // Refused only after the provider gave out a new token.
        if (ordered_) cv_.wait_for(lock, 30s, [this] { return issued_ > 0; });
      }
      res.status = 403;
      res.set_content(R"({"detail":{"code":"ORG_WRONG_RESIDENCY_CELL","this_cell":"zurich",)"
                      R"("target_hosts":{"api":"https://api.in.zindlehq.net"}}})",
                      "application/json");
    });
    mumbai_.server().Get("/api/v1/me", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(R"({"email":"ada@example.com","org_name":"Org","org_role":"admin"})",
                      "application/json");
    });

    config::Credentials c;
    c.AccessToken = "at-0";
    c.RefreshToken = "rt-0";
    c.ExpiresAt = platform::UnixSeconds(platform::Now()) + 900;
    c.Issuer = idp_.url() + "/realms/z";
    c.ClientID = "zindle-cli";
    c.ZindleURL = kZurich;
    c.Env = "prod";
    c.Email = "ada@example.com";
    c.SaveFile(config::CredentialsPath("prod"));
  }
  // Called before the first fork. Under the address sanitizer a thread an
  // earlier test left running could hold the allocator's lock.
  void SkipWhenForkIsUnsafe() {
#ifdef __SANITIZE_ADDRESS__
    if (ThreadCount() != 1) GTEST_SKIP() << "a thread of an earlier test is still running";
#endif
  }
  pid_t Fork(const std::string& process, const std::function<std::string()>& body) {
    return testing::Fork(gate_, logOf(process), body);
  }
  // Starts the stand-ins, then lets the children go.
  void Go() {
    idp_.Start();
    zurich_.Start();
    mumbai_.Start();
    gate_.Open();
  }

  std::string logOf(const std::string& process) const {
    return tmp_.file(process + ".log");
  }
  // What a process that failed wrote.
  std::string failureOf(const std::string& process) const {
    return std::filesystem::exists(logOf(process)) ? ReadFile(logOf(process)) : "";
  }

  IsolatedEnv iso_;
  TempDir tmp_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string valid_ = "rt-0";
  int issued_ = 0;
  // Set by a test before it starts any process: the refresh waits for a
  // request to reach zurich, and zurich's refusal waits for the refresh.
  bool ordered_ = false;
  bool zurichReached_ = false;
  StandIn idp_;
  StandIn zurich_{StandInOptions{.tls = CellsPKI().server, .closeAfterEachAnswer = true}};
  StandIn mumbai_{StandInOptions{.tls = CellsPKI().server, .closeAfterEachAnswer = true}};
  CellRoutes routes_{zurich_.port(), mumbai_.port()};
  Gate gate_;
};

TEST_F(SharedSignInTest, WritersKeepEachOthersChangesAndReadersSeeWholeFiles) {
  SkipWhenForkIsUnsafe();
  if (IsSkipped()) return;
  constexpr int kRefreshes = 15;
  constexpr int kRequests = 4;
  constexpr int kSelections = 6;
  const std::string stop = tmp_.file("stop");

  std::vector<std::pair<std::string, pid_t>> readers;
  std::vector<std::pair<std::string, pid_t>> writers;
  readers.emplace_back("reader", Fork("reader", [&]() -> std::string {
                         long newest = 0;
                         int reads = 0;
                         // Until the writers are done, within a bound.
                         for (; reads < 200000 && !std::filesystem::exists(stop); ++reads) {
                           const auto c = config::LoadCredentials("prod");
                           if (!c) return "read " + std::to_string(reads) + " found no sign-in";
                           const long n = TokenNumber(c->RefreshToken);
                           if (n < newest) {
                             return "rt-" + std::to_string(newest) + " was followed by " +
                                    c->RefreshToken;
                           }
                           newest = n;
                         }
                         return reads == 0 ? "nothing read" : "";
                       }));
  writers.emplace_back("refresher", Fork("refresher", []() -> std::string {
                         for (int i = 0; i < kRefreshes; ++i) {
                           if (!auth::ValidCredentials("prod", /*force=*/true)) {
                             return "signed out at refresh " + std::to_string(i);
                           }
                         }
                         return "";
                       }));
  writers.emplace_back("re-targeting", Fork("re-targeting", []() -> std::string {
                         for (int i = 0; i < kRequests; ++i) {
                           config::Credentials creds = api::RequireCreds("prod");
                           const api::Response r = api::Get(creds, "/api/v1/me");
                           if (r.Status != 200) return "status " + std::to_string(r.Status);
                         }
                         return "";
                       }));
  writers.emplace_back("use", Fork("use", []() -> std::string {
                         for (int i = 0; i < kSelections; ++i) {
                           const RunResult r = RunZindle({"use", i % 2 == 0 ? kOrgA : kOrgB});
                           if (r.status != 0) return r.err;
                         }
                         return "";
                       }));

  Go();
  for (const auto& [name, pid] : writers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << failureOf(name);
  }
  WriteFile(stop, "");
  for (const auto& [name, pid] : readers) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << failureOf(name);
  }

  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  std::lock_guard lock(mu_);
  // The newest refresh token the provider gave out is the one kept.
  EXPECT_EQ(saved->RefreshToken, valid_);
  EXPECT_GE(issued_, kRefreshes);
  EXPECT_EQ(saved->AccessToken, "at-" + std::to_string(issued_));
  EXPECT_EQ(saved->ZindleURL, kMumbai);
  EXPECT_EQ(saved->ActiveOrgID, kOrgB);  // the last selection
  EXPECT_EQ(saved->Email, "ada@example.com");
}

TEST_F(SharedSignInTest, AMoveToAnotherCellKeepsATokenRefreshedMeanwhile) {
  SkipWhenForkIsUnsafe();
  if (IsSkipped()) return;
  {
    std::lock_guard lock(mu_);
    ordered_ = true;
  }
  // Each process ends by refreshing once more: a refresh token the other
  // one spent would sign it out.
  const pid_t moving = Fork("re-targeting", []() -> std::string {
    config::Credentials creds = api::RequireCreds("prod");
    const api::Response r = api::Get(creds, "/api/v1/me");
    if (r.Status != 200) return "status " + std::to_string(r.Status);
    return auth::ValidCredentials("prod", true) ? "" : "signed out after the move";
  });
  const pid_t refreshing = Fork("refresher", []() -> std::string {
    if (!auth::ValidCredentials("prod", true)) return "signed out at the first refresh";
    return "";
  });
  Go();
  for (const auto& [name, pid] : {std::pair{"re-targeting", moving}, {"refresher", refreshing}}) {
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << name << ": " << failureOf(name);
  }

  const auto saved = config::LoadCredentials("prod");
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->ZindleURL, kMumbai);
  std::lock_guard lock(mu_);
  EXPECT_EQ(issued_, 2);
  EXPECT_EQ(saved->RefreshToken, "rt-2");
  EXPECT_EQ(valid_, "rt-2");
}

}  // namespace
}  // namespace zindle::testing
