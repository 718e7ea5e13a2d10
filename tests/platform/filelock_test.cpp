/*
 * Checks that a lock on a file has one holder at a time, is waited for up to a limit, and is freed
 * when its holder object or its process goes away. One test competes from a second thread, another
 * from a forked child that is killed while holding the lock.
 */
#include "platform/filelock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/testenv.h"

namespace zindle::platform {
namespace {

using namespace std::chrono_literals;
using zindle::testing::ErrorFrom;
using zindle::testing::TempDir;

TEST(FileLockTest, OneHolderAtATimeAndTheNextGetsItOnRelease) {
  TempDir dir;
  const std::string path = dir.file("credentials-prod.lock");
  // Held in an optional so that reset() can release the lock in the middle of the test.
  std::optional<FileLock> first = FileLock::Acquire(path, 1s);

  // Another open of the file, here on another thread, cannot take it.
  const Error err = ErrorFrom([&] { FileLock::Acquire(path, 50ms); });
  EXPECT_EQ(err.message(), "lock " + path + ": still held by another process after 50ms");

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    FileLock second = FileLock::Acquire(path, 10s);
    got = true;
  });
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(got.load());  // still waiting
  // Must come before the join: the waiter returns only once it has the lock, and a timeout thrown
  // inside the thread would terminate the program.
  first.reset();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST(FileLockTest, ReleasedWhenTheHoldingProcessDiesHoweverItDies) {
  TempDir dir;
  const std::string path = dir.file("x.lock");
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    FileLock held = FileLock::Acquire(path, 1s);
    const char one = '1';
    if (write(ready[1], &one, 1) != 1) _exit(1);
    pause();  // until killed
    _exit(0);
  }
  char c = 0;
  // Blocks until the child has the lock. Without this byte the parent could get there first and
  // the next check would fail.
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  EXPECT_THROW(FileLock::Acquire(path, 20ms), Error);
  // SIGKILL cannot be caught, so no destructor runs in the child and only the system can free the
  // lock. The waitpid makes sure the process is gone before the lock is tried again.
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  close(ready[0]);
  close(ready[1]);
  EXPECT_NO_THROW(FileLock::Acquire(path, 1s));
}

TEST(FileLockTest, AFileThatCannotBeOpenedIsAnError) {
  TempDir dir;
  const std::string path = dir.file("missing/folder.lock");
  const Error err = ErrorFrom([&] { FileLock::Acquire(path, 1s); });
  EXPECT_EQ(err.message(), "lock " + path + ": No such file or directory");
}

}  // namespace
}  // namespace zindle::platform
