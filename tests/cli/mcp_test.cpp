// The mcp command group and `mcp serve`, in-process. Standard output is the
// protocol's, so the bridge writes to the process's file descriptor 1 and
// never through render: these tests point descriptor 1 at a file for the
// run and read exactly what reached it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>

#include "cli/cli_testing.h"
#include "support/testenv.h"

namespace zindle::cli {
namespace {

using testing::RunZindle;

// Descriptor 1 goes to a file while the object lives.
class StdoutToFile {
 public:
  explicit StdoutToFile(const std::string& path) : path_(path) {
    std::fflush(stdout);
    saved_ = dup(1);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    close(fd);
  }
  ~StdoutToFile() { Restore(); }
  std::string Restore() {
    if (saved_ >= 0) {
      std::fflush(stdout);
      dup2(saved_, 1);
      close(saved_);
      saved_ = -1;
    }
    return testing::ReadFile(path_);
  }

 private:
  std::string path_;
  int saved_ = -1;
};

class McpTest : public ::testing::Test {
 protected:
  testing::IsolatedEnv iso;
  testing::TempDir tmp;
};

TEST_F(McpTest, TheGroupPrintsItsHelp) {
  auto r = RunZindle({"mcp"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind("MCP integration: wire MCP hosts and run the bridge they launch.\n", 0), 0u)
      << r.out;
  EXPECT_NE(
      r.out.find(
          "  serve       Run the stdio MCP bridge (launched by the MCP host, not by people).\n"),
      std::string::npos)
      << r.out;
  EXPECT_EQ(r.err, "");

  auto root = RunZindle({"--help"});
  EXPECT_NE(root.out.find("Integrations:\n  mcp "), std::string::npos) << root.out;
}

TEST_F(McpTest, ServeHelpAndArguments) {
  auto r = RunZindle({"mcp", "serve", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.rfind(
                "Run the stdio MCP bridge. MCP hosts launch it as `zindle --env <env> mcp serve`.\n"
                "It relays tools, prompts, resources and completions to Zindle with the\n"
                "credentials of the selected env, or ZINDLE_API_KEY when set.\n",
                0),
            0u)
      << r.out;
  auto extra = RunZindle({"mcp", "serve", "now"});
  EXPECT_EQ(extra.status, 2);
  EXPECT_NE(extra.err.find("Error: "), std::string::npos);
}

TEST_F(McpTest, ServeWritesOnlyResponseLinesToStandardOutput) {
  StdoutToFile capture(tmp.file("stdout"));
  auto r = RunZindle({"--env", "local", "mcp", "serve"},
                     "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                     "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n"
                     "not json\n");
  const std::string out = capture.Restore();
  EXPECT_EQ(r.status, 0);
  // The ping is answered on a task of its own, so the two lines may come in
  // either order.
  const std::string ping = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n";
  const std::string parseError =
      "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32700,\"message\":\"Parse "
      "error\"}}\n";
  EXPECT_TRUE(out == ping + parseError || out == parseError + ping) << out;
  EXPECT_EQ(r.out, "");  // nothing through render
  EXPECT_EQ(r.err, "");
}

TEST_F(McpTest, ALineOver64MiBFailsTheCommand) {
  StdoutToFile capture(tmp.file("stdout"));
  std::string line((64u << 20) + 1, 'x');
  line += '\n';
  auto r = RunZindle({"mcp", "serve"}, line);
  EXPECT_EQ(capture.Restore(), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: read input: a line is longer than 67108864 bytes\n");
}

}  // namespace
}  // namespace zindle::cli
