// The cases of hosts::writeFile that need POSIX process control or file
// ownership: a child process with a file-size limit, and a file given to
// another user. Built only where those exist.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hosts/configfile.h"
#include "hosts/hosts.h"
#include "hosts_testing.h"

namespace zindle::hosts {
namespace {

using testing::DirEntries;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// An administrator (sudo -E) editing a user's file leaves it the user's, so
// the host can still write it. Only an administrator can give a file away,
// so the test needs one (CI runs as root).
TEST(WriteFileTest, TheOwnerAndGroupOfTheOldFileAreKept) {
  if (geteuid() != 0) GTEST_SKIP() << "needs to run as root";
  TempDir t;
  std::filesystem::create_directories(t.file("dotfiles"));
  const std::string target = t.file("dotfiles/mcp.json");
  WriteFile(target, "{}\n");
  ASSERT_EQ(chown(target.c_str(), 4242, 4343), 0);
  std::filesystem::create_symlink(target, t.file("mcp.json"));
  writeFile(readSnapshot(t.file("mcp.json")), "{\"a\": 1}\n");
  struct stat st {};
  ASSERT_EQ(stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 4242u);
  EXPECT_EQ(st.st_gid, 4343u);
  EXPECT_EQ(ReadFile(target), "{\"a\": 1}\n");
}

// A write that the system stops half-way (here a file-size limit smaller
// than the new text, set in a child process) keeps the old bytes and leaves
// no temporary file: the new text is only ever renamed into place whole.
TEST(WriteFileTest, AWriteCutShortKeepsTheOldFileAndLeavesNoTemporaryFile) {
  TempDir t;
  const std::string path = t.file("config.toml");
  const std::string old = "model = \"o3\"\n";
  WriteFile(path, old);
  const std::string next(64 * 1024, '#');
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {};
    limit.rlim_cur = limit.rlim_max = 4096;
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(3);
    try {
      writeFile(readSnapshot(path), next);
    } catch (const Error& err) {
      // The failure is told, naming the system's reason.
      _exit(err.message().find("File too large") != std::string::npos ? 0 : 4);
    }
    _exit(5);  // reported as written
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: no limit, 4: another error, 5: no error";
  EXPECT_EQ(ReadFile(path), old);
  EXPECT_EQ(DirEntries(t.path()), std::vector<std::string>{"config.toml"});
}

}  // namespace
}  // namespace zindle::hosts
