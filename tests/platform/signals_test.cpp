// Death tests: each case runs in a child process, which the signal ends.
#include "platform/signals.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "platform/fs.h"
#include "support/testenv.h"

namespace zindle::platform {
namespace {

using zindle::testing::DirEntries;
using zindle::testing::ReadFile;
using zindle::testing::TempDir;
using zindle::testing::WriteFile;

// The default death-test style forks, so the child writes where the parent
// looks.
class SignalsTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(SignalsTest, InterruptAndTerminationRemoveTheFileAndExitWithTheUsualStatus) {
  // The status follows the shell's rule of 128 plus the signal number: 128 + 2 for SIGINT and 128
  // + 15 for SIGTERM.
  struct Case {
    int signal;
    int status;
  } cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
  for (const auto& c : cases) {
    const std::string path = dir_.file("partial-" + std::to_string(c.signal));
    WriteFile(path, "half");
    // Runs only inside EXPECT_EXIT's child, so the guard and the raised signal never affect the
    // test program itself.
    auto interrupted = [&] {
      RemoveOnInterrupt guard(path);
      raise(c.signal);
    };
    // ExitedWithCode asks for a normal exit with this status; a child killed by the signal would
    // not match.
    EXPECT_EXIT(interrupted(), ::testing::ExitedWithCode(c.status), "");
    EXPECT_FALSE(std::filesystem::exists(path)) << c.signal;
  }
  EXPECT_EQ(kInterruptedStatus, 130);
  EXPECT_EQ(kTerminatedStatus, 143);
}

TEST_F(SignalsTest, AnAtomicFileLeavesNoTemporaryFileAndTheTargetAsItWas) {
  const std::string target = dir_.file("export.json");
  WriteFile(target, "[\"previous export\"]");
  // The signal comes after a partial write and before any commit, so the temporary file has to go
  // and the target has to keep its old text.
  auto interrupted = [&] {
    AtomicFile file(target, {});
    file.Write("[\"half of a new");
    raise(SIGINT);
  };
  EXPECT_EXIT(interrupted(), ::testing::ExitedWithCode(130), "");
  EXPECT_EQ(DirEntries(dir_.path()), std::vector<std::string>{"export.json"});
  EXPECT_EQ(ReadFile(target), "[\"previous export\"]");
}

TEST_F(SignalsTest, AnIgnoredInterruptStaysIgnored) {
  // A background job is started with interrupts ignored; guarding a file
  // must not make it interruptible.
  const std::string path = dir_.file("kept");
  WriteFile(path, "x");
  auto interrupted = [&] {
    // Has to come before the guard, which must find the signal already ignored.
    signal(SIGINT, SIG_IGN);
    RemoveOnInterrupt guard(path);
    raise(SIGINT);
    // Reached only if the raised signal was ignored; status 7 tells the parent that the child got
    // this far.
    _exit(7);
  };
  EXPECT_EXIT(interrupted(), ::testing::ExitedWithCode(7), "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

TEST_F(SignalsTest, WithoutAGuardTheSignalsAreHandledAsBefore) {
  const std::string path = dir_.file("kept");
  WriteFile(path, "x");
  auto terminated = [&] {
    { RemoveOnInterrupt guard(path); }
    // The guard is already gone, so SIGTERM has its default effect again: the child is killed by
    // the signal and does not exit with 143. The file stays, as a guard that ends normally removes
    // nothing.
    raise(SIGTERM);
  };
  EXPECT_EXIT(terminated(), ::testing::KilledBySignal(SIGTERM), "");
  EXPECT_TRUE(std::filesystem::exists(path));
}

}  // namespace
}  // namespace zindle::platform
