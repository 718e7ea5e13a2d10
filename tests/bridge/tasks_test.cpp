#include "bridge/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace zindle::bridge {
namespace {

using namespace std::chrono_literals;

// Holds every task until `n` of them are running at once.
class Barrier {
 public:
  explicit Barrier(int n) : left_(n) {}
  bool ArriveAndWait() {
    std::unique_lock lock(mu_);
    if (--left_ == 0) all_.notify_all();
    return all_.wait_for(lock, 10s, [this] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable all_;
  int left_;
};

// `tasks.Wait()`, which must return within `limit`. A Wait that never
// returns would hang the test program instead of failing it, so past the
// limit the program ends with a message.
void WaitWithin(TaskGroup& tasks, std::chrono::seconds limit) {
  std::mutex mu;
  std::condition_variable cv;
  bool returned = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, limit, [&] { return returned; })) {
      std::fprintf(stderr, "TaskGroup::Wait did not return within %lld s\n",
                   static_cast<long long>(limit.count()));
      std::_Exit(1);
    }
  });
  tasks.Wait();
  {
    std::lock_guard lock(mu);
    returned = true;
  }
  cv.notify_all();
  watchdog.join();
}

TEST(TaskGroupTest, AtMostMaxThreadsRunAtOnceAndTheRestWait) {
  constexpr int kTasks = 40;
  TaskGroup tasks(256 * 1024, 4);
  std::mutex mu;
  int active = 0;
  int most = 0;
  std::atomic<int> ran{0};
  for (int i = 0; i < kTasks; ++i) {
    tasks.Spawn([&] {
      {
        std::lock_guard lock(mu);
        most = std::max(most, ++active);
      }
      std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(mu);
        --active;
      }
      ++ran;
    });
  }
  WaitWithin(tasks, 30s);
  EXPECT_EQ(ran.load(), kTasks);
  EXPECT_LE(most, 4);
  EXPECT_LE(tasks.peakThreads(), 4u);
  EXPECT_LE(tasks.threadsStarted(), 4u);
}

TEST(TaskGroupTest, WaitingTasksStartInTheOrderTheyCame) {
  TaskGroup tasks(256 * 1024, 1);
  std::mutex mu;
  std::vector<int> order;
  for (int i = 0; i < 50; ++i) {
    tasks.Spawn([&, i] {
      std::lock_guard lock(mu);
      order.push_back(i);
    });
  }
  WaitWithin(tasks, 30s);
  ASSERT_EQ(order.size(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
}

TEST(TaskGroupTest, TasksUpToTheBoundRunTogether) {
  // None of the first four waits for another to finish.
  constexpr int kTasks = 4;
  TaskGroup tasks(256 * 1024, kTasks);
  Barrier barrier(kTasks);
  std::atomic<int> met{0};
  for (int i = 0; i < kTasks; ++i) {
    tasks.Spawn([&] { met += barrier.ArriveAndWait() ? 1 : 0; });
  }
  WaitWithin(tasks, 30s);
  EXPECT_EQ(met.load(), kTasks);
}

TEST(TaskGroupTest, IdleThreadsAreReused) {
  TaskGroup tasks(256 * 1024, 4);
  std::atomic<int> ran{0};
  std::mutex mu;
  std::condition_variable ended;
  for (int i = 0; i < 50; ++i) {
    tasks.Spawn([&] {
      std::lock_guard lock(mu);
      ++ran;
      ended.notify_all();
    });
    // One at a time: each task finds the thread of the one before idle.
    std::unique_lock lock(mu);
    ASSERT_TRUE(ended.wait_for(lock, 30s, [&] { return ran.load() == i + 1; }));
    lock.unlock();
    std::this_thread::sleep_for(1ms);
  }
  WaitWithin(tasks, 30s);
  EXPECT_EQ(ran.load(), 50);
  EXPECT_LT(tasks.threadsStarted(), 50u);
}

TEST(TaskGroupTest, WaitReturnsOnlyAfterTheLastTaskAndThreadsEndAfterIdling) {
  TaskGroup tasks(256 * 1024, 2, 20ms);
  std::atomic<bool> finished{false};
  tasks.Spawn([&] {
    std::this_thread::sleep_for(50ms);
    finished = true;
  });
  WaitWithin(tasks, 30s);
  EXPECT_TRUE(finished.load());
  // After idling past their time the threads end, and a new task starts a
  // new one. Fifty times the idle time: enough for a thread that is slow to
  // wake on a loaded machine.
  tasks.Spawn([] {});
  std::this_thread::sleep_for(1s);
  tasks.Spawn([] {});
  WaitWithin(tasks, 30s);
  EXPECT_EQ(tasks.threadsStarted(), 3u);
}

TEST(TaskGroupTest, AThrowingTaskStillCountsAsEnded) {
  TaskGroup tasks(256 * 1024, 1);
  std::atomic<int> ran{0};
  tasks.Spawn([] { throw std::runtime_error("escaped"); });
  tasks.Spawn([&] { ++ran; });  // waits for the thread the first one threw on
  WaitWithin(tasks, 30s);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(tasks.threadsStarted(), 1u);
}

}  // namespace
}  // namespace zindle::bridge
