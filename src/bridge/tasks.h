// The request tasks of a bridge run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <vector>

#include "platform/thread.h"

namespace zindle::bridge {

// Runs every task at once on a thread of its own: a task never waits for
// another, however many are running. Threads are reused: one that finishes
// its task waits a while for the next before it ends, so a steady stream
// of requests does not pay for starting and ending a thread each (costly
// in virtual machines, where ending one flushes other processors' address
// translations). At most `maxIdle` threads wait; threads idle for
// `idleTime` end.
//
// `Spawn` and `Wait` are called by one owning thread. No thread outlives
// `Wait` (or the destructor), so tasks may use what the owner keeps alive
// until then.
class TaskGroup {
 public:
  explicit TaskGroup(std::size_t stackBytes, std::size_t maxIdle = 16,
                     std::chrono::milliseconds idleTime = std::chrono::seconds(10));
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs the task now on an idle thread or a new one. When no thread can be
  // started, runs it on the caller's, so it still runs. Tasks handle their
  // own failures; an exception that escapes one is dropped.
  void Spawn(std::function<void()> task);

  // Blocks until every task has ended, then ends the threads.
  void Wait();

  // Threads started so far (tests).
  std::size_t threadsStarted() const;

 private:
  // One thread of the group. While idle it sleeps on its own semaphore; a
  // task is handed to it directly (`task`, then `wake`), so a hand-over
  // wakes exactly one thread and takes the group's lock only briefly.
  struct Worker {
    platform::Thread thread;
    std::binary_semaphore wake{0};
    std::function<void()> task;  // set by the one who wakes it
    bool stop = false;           // set instead, when the group closes
  };
  using Slot = std::list<Worker>::iterator;

  void Work(Slot self, std::function<void()> first);
  // Blocks until a task is handed over; false when the thread should end.
  bool AwaitTask(Worker& w);
  void TaskEnded();
  void Reap();

  const std::size_t stackBytes_;
  const std::size_t maxIdle_;
  const std::chrono::milliseconds idleTime_;
  std::list<Worker> workers_;  // the owner's own: only it adds and erases
  mutable std::mutex mu_;
  std::condition_variable done_;  // the last running task ended
  std::vector<Worker*> idle_;     // waiting for a task, the latest last
  // Tasks spawned and not yet ended. Atomic, so a task that ends takes the
  // lock only when it is the last one (to wake `Wait`).
  std::atomic<std::size_t> running_{0};
  std::size_t started_ = 0;
  bool closing_ = false;
  std::vector<Slot> ended_;            // threads that ended, to be joined
  std::atomic<bool> anyEnded_{false};  // ended_ may hold threads
};

}  // namespace zindle::bridge
