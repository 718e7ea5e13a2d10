#include "platform/thread.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "platform/stream.h"

namespace zindle::platform {
namespace {

std::size_t OwnStackSize() {
  pthread_attr_t attr;
  EXPECT_EQ(pthread_getattr_np(pthread_self(), &attr), 0);
  std::size_t size = 0;
  pthread_attr_getstacksize(&attr, &size);
  pthread_attr_destroy(&attr);
  return size;
}

TEST(ThreadTest, RunsWithTheRequestedStack) {
  std::size_t seen = 0;
  Thread t([&] { seen = OwnStackSize(); }, 256 * 1024);
  EXPECT_TRUE(t.Joinable());
  t.Join();
  EXPECT_FALSE(t.Joinable());
  EXPECT_GE(seen, 256u * 1024);
  EXPECT_LT(seen, 1024u * 1024);  // not the 8 MiB default

  // Below the system's minimum: raised to it, and the thread still runs.
  std::atomic<bool> ran{false};
  Thread tiny([&] { ran = true; }, 1);
  tiny.Join();
  EXPECT_TRUE(ran);
}

TEST(ThreadTest, MovingHandsOverTheThread) {
  std::atomic<int> runs{0};
  Thread a([&] { ++runs; }, 64 * 1024);
  Thread b = std::move(a);
  EXPECT_FALSE(a.Joinable());  // NOLINT(bugprone-use-after-move): checked on purpose
  EXPECT_TRUE(b.Joinable());
  Thread c;
  c = std::move(b);
  {
    Thread joinedOnDestruction([&] { ++runs; }, 64 * 1024);
  }
  c.Join();
  EXPECT_EQ(runs.load(), 2);
}

TEST(ThreadTest, IgnoreBrokenPipeTurnsTheSignalIntoAFailedWrite) {
  // In a child process, so this process keeps its own signal settings.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fds[2];
    if (pipe(fds) != 0) _exit(2);
    close(fds[0]);
    IgnoreBrokenPipe();
    FdWriter w(fds[1]);
    _exit(w.Write("nobody reads this") ? 3 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace zindle::platform
