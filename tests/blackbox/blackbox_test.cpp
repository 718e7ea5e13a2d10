// The built program as a real process: exact streams and statuses through
// pipes, and colour only where a stream is a console.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <thread>

#include "blackbox/process_runner.h"
#include "support/standin.h"
#include "support/testenv.h"

namespace zindle::testing {
namespace {

const std::string kBinary = ZINDLE_BINARY;
const std::string kEsc = "\x1b[";

class BlackBox : public ::testing::Test {
 protected:
  ProcessSpec spec(std::vector<std::string> args) {
    ProcessSpec s;
    s.args = std::move(args);
    s.env = {{"HOME", home_.path()}, {"PATH", "/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
    return s;
  }
  TempDir home_;
};

// The runner itself: a child that outlives its limit is killed and reaped,
// whether it keeps its streams open or has closed them all and only waits.
TEST(ProcessRunner, AChildPastItsLimitIsKilledAndReportedAsTimedOut) {
  for (const char* script : {"sleep 30", "exec >&- 2>&- <&-; sleep 30"}) {
    ProcessSpec s;
    s.args = {"-c", script};
    s.env = {{"PATH", "/usr/bin:/bin"}};
    s.limit = std::chrono::milliseconds(300);
    const ProcessResult r = RunProcess("/bin/sh", s);
    EXPECT_TRUE(r.timedOut) << script;
    EXPECT_EQ(r.signal, SIGKILL) << script;
    EXPECT_EQ(r.err, "\n[timed out after 300 ms; the process was killed]\n") << script;
  }
}

TEST_F(BlackBox, VersionThroughPipes) {
  auto r = RunProcess(kBinary, spec({"--version"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "zindle, version 0.7.4\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(BlackBox, UsageErrorThroughPipes) {
  auto r = RunProcess(kBinary, spec({"whoareyou"}));
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "Error: unknown command \"whoareyou\" for \"zindle\"\n");
}

TEST_F(BlackBox, NoColourWhenStreamsAreNotConsoles) {
  auto r = RunProcess(kBinary, spec({"browse"}));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.find(kEsc), std::string::npos);
  EXPECT_EQ(r.err.find(kEsc), std::string::npos);
  EXPECT_NE(r.err.find("deprecated"), std::string::npos);
}

TEST_F(BlackBox, ColourOnAConsole) {
  auto s = spec({"browse"});
  s.out = Attach::Terminal;
  s.err = Attach::Terminal;
  auto r = RunProcess(kBinary, s);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.terminal.find("\x1b[33m`zindle browse` is deprecated and no longer opens a terminal "
                            "UI.\x1b[0m\n"),
            std::string::npos)
      << r.terminal;
  EXPECT_NE(r.terminal.find("\x1b[2mFrom the terminal, these do not need a browser:\x1b[0m"),
            std::string::npos);
}

TEST_F(BlackBox, ColourOnlyOnTheStreamThatIsAConsole) {
  auto s = spec({"browse"});
  s.out = Attach::Pipe;
  s.err = Attach::Terminal;
  auto r = RunProcess(kBinary, s);
  EXPECT_EQ(r.out.find(kEsc), std::string::npos) << r.out;
  EXPECT_NE(r.terminal.find("\x1b[33m"), std::string::npos) << r.terminal;
}

TEST_F(BlackBox, NoColourWhenAskedOnAConsole) {
  for (bool byVariable : {true, false}) {
    auto s = spec(byVariable ? std::vector<std::string>{"browse"}
                             : std::vector<std::string>{"browse", "--no-color"});
    if (byVariable) s.env["NO_COLOR"] = "1";
    s.out = Attach::Terminal;
    s.err = Attach::Terminal;
    auto r = RunProcess(kBinary, s);
    EXPECT_EQ(r.terminal.find(kEsc), std::string::npos) << r.terminal;
    EXPECT_NE(r.terminal.find("deprecated"), std::string::npos);
  }
}

TEST_F(BlackBox, ErrorPrefixIsRedOnAConsole) {
  auto s = spec({"bogus"});
  s.err = Attach::Terminal;
  auto r = RunProcess(kBinary, s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.terminal, "\x1b[31mError: \x1b[0munknown command \"bogus\" for \"zindle\"\n");
}

// A signed-in environment whose service is `url` (by default a closed port
// on this machine).
void writeLocalCredentials(const std::string& home, const std::string& url = "http://127.0.0.1:1") {
  std::filesystem::create_directories(home + "/.zindle");
  WriteFile(home + "/.zindle/credentials-prod",
            R"({"access_token":"k","active_org_id":"","client_id":"local","email":"",)"
            R"("env":"prod","expires_at":4102444800,"issuer":"local","org_id":"",)"
            R"("refresh_token":"","version":2,"zindle_url":")" +
                url + R"("})");
}

TEST_F(BlackBox, StdinOnAConsoleIsNotReadForContent) {
  writeLocalCredentials(home_.path());
  auto s = spec({"remember"});
  s.in = Attach::Terminal;
  auto r = RunProcess(kBinary, s);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "Error: Nothing to store. Pass the text, or pipe it in.\n");
}

TEST_F(BlackBox, PipedStdinIsReadForContent) {
  writeLocalCredentials(home_.path());
  auto s = spec({"remember"});
  s.stdinText = "piped memory\n";
  auto r = RunProcess(kBinary, s);
  // The content was read, so the request was attempted against the closed port.
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("Error: Cannot reach http://127.0.0.1:1 (", 0), 0u) << r.err;
}

TEST_F(BlackBox, BashCompletionCompletesCommandsAndFlags) {
  ASSERT_EQ(std::system("command -v bash >/dev/null 2>&1"), 0) << "bash is missing";
  auto complete = [&](const std::string& words, int cword) {
    auto s = spec({"-c", "source <(\"$ZB\" completion bash) && COMP_WORDS=(\"$ZB\" " + words +
                             ") && COMP_CWORD=" + std::to_string(cword) +
                             " && _zindle_complete && printf '%s\\n' \"${COMPREPLY[@]}\""});
    s.env["ZB"] = kBinary;
    return RunProcess("/bin/bash", s).out;
  };
  EXPECT_EQ(complete("logo", 1), "logout\n");
  EXPECT_EQ(complete("completion f", 2), "fish\n");
  EXPECT_EQ(complete("logout --no", 2), "--no-color\n");
  EXPECT_EQ(complete("--env ''", 2), "india\nlocal\nprod\n");
}

// libcurl, and the thirty libraries it brings, are loaded with the first
// request and never before: a command that makes none starts as a small
// program. LD_DEBUG=files makes the dynamic loader report every library it
// loads, those opened at run time included.
TEST_F(BlackBox, LibcurlIsLoadedByTheFirstRequestOnly) {
  ProcessSpec version = spec({"--version"});
  version.env["LD_DEBUG"] = "files";
  auto r = RunProcess(kBinary, version);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err.find("libcurl"), std::string::npos);

  StandIn service;
  service.server().Post("/mcp/v1", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"jsonrpc":"2.0","id":1,"result":{"content":[]}})", "application/json");
  });
  service.Start();
  ProcessSpec bridge = spec({"mcp", "serve"});
  bridge.env["ZINDLE_URL"] = service.url();
  bridge.env["ZINDLE_API_KEY"] = "test-key";
  bridge.env["LD_DEBUG"] = "files";
  bridge.stdinText = R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"recall"}})"
                     "\n";
  r = RunProcess(kBinary, bridge);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{\"content\":[]}}\n");
  EXPECT_NE(r.err.find("libcurl.so.4"), std::string::npos);
}

// `zindle export > /dev/full`: the disk is full, not the service gone.
TEST_F(BlackBox, ExportToAFullDeviceIsALocalFailure) {
  StandIn service;
  service.server().Get("/api/v1/memories/export",
                       [](const httplib::Request&, httplib::Response& res) {
                         res.set_content("[" + std::string(100000, ' ') + "]", "application/json");
                       });
  service.Start();
  writeLocalCredentials(home_.path(), service.url());
  // The shell only opens /dev/full as standard output and becomes zindle.
  ProcessSpec s = spec({"-c", "exec \"$0\" export >/dev/full", kBinary});
  auto r = RunProcess("/bin/sh", s);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "Error: write standard output: No space left on device. The output is incomplete.\n");
}

// Ctrl-C or a termination request while `export -o` streams: the partial
// export is removed, the previous file stays as it was, and the status is
// the usual one.
TEST_F(BlackBox, AnInterruptedExportLeavesNoPartialFile) {
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signal);
    std::mutex mu;
    std::condition_variable cv;
    bool streaming = false;
    bool done = false;
    StandIn service;
    service.server().Get("/api/v1/memories/export",
                         [&](const httplib::Request&, httplib::Response& res) {
                           res.set_chunked_content_provider(
                               "application/json", [&](std::size_t, httplib::DataSink& sink) {
                                 const std::string part = "[" + std::string(1 << 20, ' ');
                                 sink.write(part.data(), part.size());
                                 std::unique_lock lock(mu);
                                 streaming = true;
                                 cv.notify_all();
                                 // The rest never comes: the program is stopped first.
                                 cv.wait_for(lock, std::chrono::seconds(10), [&] { return done; });
                                 return false;
                               });
                         });
    service.Start();

    TempDir work;
    writeLocalCredentials(home_.path(), service.url());
    const std::string target = work.file("backup.json");
    WriteFile(target, "[\"previous export\"]");
    ProcessSpec s = spec({"export", "-o", target});
    bool sawPartial = false;
    s.whileRunning = [&](int pid) {
      {
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return streaming; });
      }
      // The first megabyte is on its way to the temporary file.
      for (int i = 0; i < 200 && !sawPartial; ++i) {
        for (const auto& e : std::filesystem::directory_iterator(work.path())) {
          if (e.path().filename().string().ends_with(".tmp") && e.file_size() > 0) {
            sawPartial = true;
          }
        }
        if (!sawPartial) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      kill(pid, c.signal);
    };
    const ProcessResult r = RunProcess(kBinary, s);
    {
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    }
    EXPECT_TRUE(sawPartial);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(DirEntries(work.path()), std::vector<std::string>{"backup.json"});
    EXPECT_EQ(ReadFile(target), "[\"previous export\"]");
  }
}

// Many processes start at once on an expired sign-in, against a provider
// that rotates single-use refresh tokens and takes its time to answer the
// one that wins: every process ends signed in, in every round.
TEST_F(BlackBox, ProcessesStartingTogetherOnAnExpiredTokenAllStaySignedIn) {
  constexpr int kRounds = 10;
  constexpr int kProcesses = 20;
  std::mutex mu;
  std::string live = "rt-0";
  int issued = 0;
  StandIn idp;
  idp.server().Post("/realms/test/protocol/openid-connect/token", [&](const httplib::Request& req,
                                                                      httplib::Response& res) {
    std::string token;
    {
      std::lock_guard lock(mu);
      if (req.get_param_value("refresh_token") != live) {
        res.status = 400;
        res.set_content(R"({"error":"invalid_grant"})", "application/json");
        return;
      }
      token = std::to_string(++issued);
      live = "rt-" + token;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    res.set_content(R"({"access_token":"at-)" + token + R"(","refresh_token":"rt-)" + token +
                        R"(","expires_in":300})",
                    "application/json");
  });
  idp.Start();
  StandIn api(StandInOptions{.threads = 32});
  api.server().Get("/api/v1/namespaces", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("[]", "application/json");
  });
  api.Start();

  std::filesystem::create_directories(home_.path() + "/.zindle");
  int failed = 0;
  std::string failure;
  for (int round = 0; round < kRounds; ++round) {
    std::string refreshToken;
    {
      std::lock_guard lock(mu);
      refreshToken = live;
    }
    // Expired a minute ago.
    WriteFile(home_.path() + "/.zindle/credentials-prod",
              R"({"access_token":"old","active_org_id":"","client_id":"zindle-cli","email":"",)"
              R"("env":"prod","expires_at":)" +
                  std::to_string(std::time(nullptr) - 60) + R"(,"issuer":")" + idp.url() +
                  R"(/realms/test","org_id":"","refresh_token":")" + refreshToken +
                  R"(","version":2,"zindle_url":")" + api.url() + R"("})");
    std::vector<std::thread> runs;
    for (int i = 0; i < kProcesses; ++i) {
      runs.emplace_back([&] {
        const ProcessResult r = RunProcess(kBinary, spec({"namespaces", "--json"}));
        std::lock_guard lock(mu);
        if (r.status != 0) {
          ++failed;
          failure = r.err;
        }
      });
    }
    for (auto& t : runs) t.join();
  }
  EXPECT_EQ(failed, 0) << failure;
  EXPECT_EQ(issued, kRounds);  // one refresh per round
}

}  // namespace
}  // namespace zindle::testing
