// `zindle namespaces`, `namespaces summary` and `export` against a stand-in
// service.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>

#include "cli/cli_testing.h"
#include "cli/export_testing.h"
#include "cli/vault_fixture.h"

namespace zindle::testing {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// The mask 07777 drops the file-type bits, so the result compares directly with a literal such as
// 0640u. stat follows links, so a link yields the mode of the file it names. If stat fails, the
// test is marked failed and the zeroed struct yields 0.
unsigned ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Sets the process's file-creation mask for one test.
class ScopedUmask {
 public:
  // umask installs the new mask and returns the previous one, so a single call both sets and
  // saves.
  explicit ScopedUmask(mode_t mask) : old_(umask(mask)) {}
  // The mask belongs to the whole process. Restoring it in the destructor also covers a test that
  // returns early through ASSERT or a skip, so later tests create their files under the usual
  // mask.
  ~ScopedUmask() { umask(old_); }

 private:
  mode_t old_;
};

// The service answers a (2), b (1234567), c (2). The table must show b first and then a before c,
// so the sort is by count, descending and stable.
TEST_F(NamespacesTest, ListsLargestFirstKeepingTheServiceOrderOfTies) {
  std::string longText;
  // Each round adds a word followed by newline, tab and space, 240 characters in all. Printed raw,
  // this would break the row over many lines.
  for (int i = 0; i < 40; ++i) longText += "abc\n\t ";
  service_.On(
      "GET", "/api/v1/namespaces",
      Answer{
          200,
          json::array(
              {{{"namespace", "a"},
                {"count", 2},
                {"chat_count", 1},
                {"description", "infra notes"}},
               {{"namespace", "b"}, {"count", 1234567}, {"chat_count", 0}, {"description", ""}},
               {{"namespace", "c"}, {"count", 2}, {"chat_count", 12}, {"description", longText}}})
              .dump()});

  const RunResult r = Run({"namespaces"});

  EXPECT_EQ(r.status, 0);
  std::string cut;
  // Twenty groups of four characters make 80. Runs of whitespace must therefore shrink to one
  // space before the text is cut at 80; cutting first would leave about 13 words. The space at the
  // cut stays, and no ellipsis is added.
  for (int i = 0; i < 20; ++i) cut += "abc ";
  EXPECT_EQ(r.out,
            "NAMESPACE  MEMORIES  CHATS  DESCRIPTION\n"
            "b          1234567   0      -\n"
            "a          2         1      infra notes\n"
            "c          2         12     " +
                cut + "\n");
  EXPECT_EQ(r.err, "");
  const SentRequest sent = OnlyRequest();
  EXPECT_EQ(sent.method, "GET");
  EXPECT_EQ(sent.path, "/api/v1/namespaces");
  // The query is empty, so the order in the table comes from the command and is not asked of the
  // service.
  EXPECT_EQ(sent.query, "");
  EXPECT_EQ(sent.body, "");
  EXPECT_EQ(sent.header("X-Zindle-Command"), "namespaces");
}

TEST_F(NamespacesTest, AnEmptyListIsOnlyAHint) {
  const std::string hint = "(no namespaces yet — `zindle remember` creates one)\n";
  const struct {
    const char* body;
    std::vector<std::string> flags;
    // A null answer counts as an empty list. The hint goes to stdout, and -q removes it without
    // changing the exit status.
    std::string out;
  } cases[] = {{"[]", {}, hint}, {"null", {}, hint}, {"[]", {"-q"}, ""}};
  for (const auto& c : cases) {
    service_.On("GET", "/api/v1/namespaces", Answer{200, c.body});
    std::vector<std::string> args = {"namespaces"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(NamespacesTest, SummaryEscapesTheNameAndPrefersSummary) {
  // The name "team/infra x" has to travel as one path segment, so its slash becomes %2F and its
  // space %20. A bare slash would split it into two segments and ask for another resource.
  const std::string path = "/api/v1/namespaces/team%2Finfra%20x/summary";
  // An empty summary falls through to consolidated_summary, and when both are missing a hint shows
  // the name unescaped. With --json the answer is printed re-indented by two spaces instead of the
  // text being picked out.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> flags;
    std::string out;
  } cases[] = {
      {"both",
       R"({"summary":"Line one.\n\nLine two.","consolidated_summary":"old"})",
       {},
       "Line one.\n\nLine two.\n"},
      {"consolidated only", R"({"summary":"","consolidated_summary":"merged"})", {}, "merged\n"},
      {"neither", R"({"summary":null})", {}, "(team/infra x has no consolidated summary yet)\n"},
      {"neither, quiet", "{}", {"-q"}, ""},
      {"JSON", R"({"summary":"s"})", {"--json"}, "{\n  \"summary\": \"s\"\n}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh service for each case keeps its request log to this one run, which the count of 1
    // below relies on. The sign-in has to be repeated because the URL changes with the service.
    ServiceStandIn service;
    SignInAt(service.url());
    service.On("GET", path, Answer{200, c.body});
    std::vector<std::string> args = {"namespaces", "summary", "team/infra x"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());

    const RunResult r = Run(args);

    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    const auto sent = service.requests();
    // ASSERT rather than EXPECT, because sent[0] would read past the end of an empty list.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].method, "GET");
    EXPECT_EQ(sent[0].path, path);
    EXPECT_EQ(sent[0].body, "");
    EXPECT_EQ(sent[0].header("X-Zindle-Command"), "namespaces summary");
  }
}

TEST_F(NamespacesTest, ArgumentCountsAndCredentials) {
  // Being signed out shows the order of the checks: wrong arguments still give status 2, so they
  // are found before credentials are looked up. The last case names a folder that does not exist
  // and yet gets status 3, so credentials are checked before the output path.
  SignOut();
  const struct {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"namespaces", "summary"}, "Error: accepts 1 arg(s), received 0\n", 2},
      {{"namespaces", "summary", "a", "b"}, "Error: accepts 1 arg(s), received 2\n", 2},
      {{"export", "x"}, "Error: unknown command \"x\" for \"zindle export\"\n", 2},
      {{"export", "-o", "/nonexistent-folder/x.json"},
       "Error: No valid credentials. Run `zindle login` first.\n",
       3},
  };
  for (const auto& c : cases) {
    const RunResult r = Run(c.args);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(ExportTest, StreamsTheBytesToStdoutUnchanged) {
  // The trailing newline, space and tab would be lost or altered if the command trimmed the answer
  // or parsed and reprinted it.
  const std::string body = ExportBody(200000) + "\n \t";
  Serves(200, body);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"export"}, {"export", "--output", "json"}, {"export", "-q"}}) {
    const RunResult r = Run(args);
    EXPECT_EQ(r.status, 0);
    // Comparing inside EXPECT_TRUE keeps a failure message short; EXPECT_EQ would print both
    // strings of about 200,000 bytes.
    EXPECT_TRUE(r.out == body) << r.out.size() << " bytes";
    EXPECT_EQ(r.err, "");
  }
  for (const auto& sent : service_.requests()) {
    EXPECT_EQ(sent.method, "GET");
    EXPECT_EQ(sent.path, kExportPath);
    EXPECT_EQ(sent.query, "");
    EXPECT_EQ(sent.body, "");
    EXPECT_FALSE(sent.hasHeader("Content-Type"));
    EXPECT_EQ(sent.header("X-Zindle-Command"), "export");
  }
}

TEST_F(ExportTest, WritesANewFileWithTheUmaskApplied) {
  // The mask must be set before the export creates its file. Mode 0666 without the bits of 027
  // gives the 0640 expected below.
  ScopedUmask mask(027);
  const std::string body = ExportBody(150000);
  Serves(200, body);
  const std::string path = dir_.file("out.json");

  const RunResult r = Run({"export", "-o", path});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote 150000 bytes to " + path + "\n" + kNote);
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(ReadFile(path) == body);
  // Listing the folder also proves that no temporary file stays beside the result.
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"out.json"});
  // The skip comes this late so that the content and message checks above still run on Windows.
  ZINDLE_SKIP_ON_WINDOWS("the file-creation mask and mode bits are POSIX's");
  EXPECT_EQ(ModeOf(path), 0640u);
}

TEST_F(ExportTest, ReplacesAnExistingFileKeepingItsPermission) {
  const std::string path = dir_.file("out.json");
  // The old text is longer than the new "[]", so a write that failed to truncate would leave a
  // visible tail.
  WriteFile(path, "an older and longer export than the new one");
  // 0604 is a mode that the common mask 022 would not produce for a new file (that gives 0644), so
  // finding it afterwards means it was carried over from the old file.
  ASSERT_EQ(chmod(path.c_str(), 0604), 0);
  Serves(200, "[]");

  const RunResult r = Run({"export", "--out", path, "--quiet"});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(ReadFile(path), "[]");
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"out.json"});
  ZINDLE_SKIP_ON_WINDOWS("mode bits are POSIX's");
  EXPECT_EQ(ModeOf(path), 0604u);
}

TEST_F(ExportTest, FollowsALinkToTheFileItNames) {
  ZINDLE_SKIP_ON_WINDOWS(kNoSymlinksOnWindows);
  const std::string real = dir_.file("real.json");
  const std::string link = dir_.file("latest.json");
  WriteFile(real, "old");
  ASSERT_EQ(chmod(real.c_str(), 0600), 0);
  // The link's target is relative and so resolves against the link's own folder, whatever the
  // working directory is.
  fs::create_symlink("real.json", link);
  Serves(200, "[1]");

  const RunResult r = Run({"export", "-o", link});

  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Wrote 3 bytes to " + link + "\n" + kNote);
  // Renaming a new file over the link would leave a regular file here and "old" in real.json. The
  // link must survive and the file behind it must change, while the message keeps the path as the
  // user typed it.
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "[1]");
  EXPECT_EQ(ModeOf(real), 0600u);
}

TEST_F(ExportTest, RefusesAnUnwritableTargetBeforeAsking) {
  const std::string missing = dir_.file("missing");
  // Each path is echoed as given, including the trailing slash in the last case. For a missing
  // folder the error names the parent that could not be found, not the file.
  const struct {
    const char* name;
    std::string path;
    std::string err;
  } cases[] = {
      {"missing folder", missing + "/out.json",
       "Error: cannot write " + missing + "/out.json: stat " + missing + ": " +
           (OnWindows() ? "File not found" : "No such file or directory") + "\n"},
      {"a folder", dir_.path(),
       "Error: cannot write " + dir_.path() + ": " + dir_.path() + " is a folder\n"},
      {"a folder with a slash", dir_.path() + "/",
       "Error: cannot write " + dir_.path() + "/: " + dir_.path() + "/ is a folder\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = Run({"export", "-o", c.path});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(service_.requests().empty());
  // The missing folder is not created along the way, and no temporary file is left in the existing
  // one.
  EXPECT_TRUE(DirEntries(dir_.path()).empty());
}

TEST_F(ExportTest, RefusesAFileTheUserMayNotWrite) {
  ZINDLE_SKIP_ON_WINDOWS(
      "Windows has no mode bits; its read-only attribute does not stop the export before it asks "
      "the service (the atomic replacement's handling of it is checked in tests/windows)");
  const std::string path = dir_.file("locked.json");
  WriteFile(path, "keep");
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);  // on Windows: the read-only attribute
  // The lambda is called at once, so the guard inside it ends with the run and the checks below
  // have the test's normal rights again. The optional allows the guard to be built conditionally
  // while still living until the return.
  const RunResult r = [&] {
    // Mode bits bind root too only without its capabilities; Windows'
    // read-only attribute binds every user.
    std::optional<ScopedFilePermissionsApply> asAnyUser;
    if (!OnWindows()) asAnyUser.emplace();
    return Run({"export", "-o", path});
  }();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: cannot write " + path + ": open " + path + ": Permission denied\n");
  EXPECT_EQ(ReadFile(path), "keep");
  EXPECT_TRUE(service_.requests().empty());
}

// A service whose export answer promises 100,000 bytes and breaks off after
// 40,000.
class BrokenExport {
 public:
  BrokenExport()
      : server_([this](int fd, const std::string&, RawServer&) {
          RawServer::SendAll(fd,
                             "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                             "Content-Length: 100000\r\n\r\n" +
                                 sent);
        }) {}
  std::string url() const { return server_.url(); }
  // The server's handler reads this string through the captured this, so it must be declared
  // before server_: members are built in order and destroyed in reverse. It is public so that a
  // test can compare it with what reached stdout.
  const std::string sent = ExportBody(40000);

 private:
  RawServer server_;
};

TEST_F(ExportTest, ABrokenStreamKeepsThePreviousFile) {
  BrokenExport service;
  SignInAt(service.url());
  const std::string path = dir_.file("out.json");
  const std::string old = ExportBody(70000);
  WriteFile(path, old);
  ASSERT_EQ(chmod(path.c_str(), 0600), 0);

  const RunResult r = Run({"export", "-o", path});

  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.out, "");
  // The reason in parentheses is not compared; the checks pin the text before it and the sentence
  // after it. Searching from position 0 with rfind is a starts-with test.
  EXPECT_EQ(r.err.rfind("Error: Cannot reach " + service.url() + " (", 0), 0u) << r.err;
  EXPECT_TRUE(r.err.ends_with("). The output is incomplete.\n")) << r.err;
  // The old export has 70,000 bytes and the broken one delivers 40,000, so a partial overwrite
  // could not pass for the old content. The listing below also rules out a leftover partial file.
  EXPECT_TRUE(ReadFile(path) == old);
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"out.json"});
  ZINDLE_SKIP_ON_WINDOWS("mode bits are POSIX's");
  EXPECT_EQ(ModeOf(path), 0600u);
}

TEST_F(ExportTest, ABrokenStreamIntoANewFileLeavesNothing) {
  BrokenExport service;
  SignInAt(service.url());
  const RunResult r = Run({"export", "-o", dir_.file("out.json")});
  EXPECT_EQ(r.status, 4);
  EXPECT_TRUE(DirEntries(dir_.path()).empty());
}

TEST_F(ExportTest, ABrokenStreamToStdoutKeepsWhatArrived) {
  BrokenExport service;
  SignInAt(service.url());
  const RunResult r = Run({"export"});
  EXPECT_EQ(r.status, 4);
  // Bytes already written to stdout cannot be taken back, so the first 40,000 stay and the error
  // on stderr tells the user that they are incomplete.
  EXPECT_TRUE(r.out == service.sent) << r.out.size() << " bytes";
  EXPECT_TRUE(r.err.ends_with("). The output is incomplete.\n")) << r.err;
}

TEST_F(ExportTest, AnUnexpectedStatusFailsAndKeepsTheFile) {
  // 401, 403, 404, 429 and 503 have exit codes of their own, and 500 gives 1. 204 fails as well,
  // although it is a success status in HTTP. An empty body still leaves the space after the status
  // number, and a body of 1,048,576 bytes is quoted up to its first 65,536.
  const struct {
    int status;
    std::string body;
    std::string quoted;
    int exit;
  } cases[] = {
      {403, "denied", "denied", 5},
      {500, "boom", "boom", 1},
      {401, "", "", 3},
      {404, "gone", "gone", 6},
      {429, "slow", "slow", 8},
      {503, "down", "down", 9},
      {204, "", "", 1},
      {500, std::string(1 << 20, 'e'), std::string(65536, 'e'), 1},
  };
  const std::string path = dir_.file("out.json");
  WriteFile(path, "previous");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Serves(c.status, c.body);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"export"}, {"export", "-o", path}}) {
      const RunResult r = Run(args);
      EXPECT_EQ(r.status, c.exit);
      // The error body must not reach stdout, where it could be taken for an export.
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(r.err == "Error: GET /api/v1/memories/export failed: " +
                               std::to_string(c.status) + " " + c.quoted + "\n")
          << r.err.size() << " bytes";
    }
  }
  EXPECT_EQ(ReadFile(path), "previous");
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"out.json"});
}

TEST_F(ExportTest, AnUnreachableServiceTouchesNothing) {
  const std::string url = "http://127.0.0.1:" + std::to_string(ClosedPort());
  SignInAt(url);
  const std::string path = dir_.file("out.json");
  const RunResult r = Run({"export", "-o", path});
  EXPECT_EQ(r.status, 4);
  EXPECT_EQ(r.err.rfind("Error: Cannot reach " + url + " (", 0), 0u) << r.err;
  // Nothing had arrived, so the message ends after the reason, without the sentence about
  // incomplete output that a broken stream gets.
  EXPECT_TRUE(r.err.ends_with(").\n")) << r.err;
  EXPECT_TRUE(DirEntries(dir_.path()).empty());
}

}  // namespace
}  // namespace zindle::testing
