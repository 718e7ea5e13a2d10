// The request tasks of a bridge run.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <semaphore>
#include <vector>

#include "platform/thread.h"

namespace zindle::bridge {

// Runs tasks on at most `maxThreads` threads at once; tasks spawned while
// all of them are busy wait in a queue and start in the order they were
// spawned, as threads come free. So a flood of requests costs memory for
// what waits (the requests themselves), not a thread, a stack and a
// connection each.
//
// Threads are reused: one that finishes its task takes the next waiting
// one, or waits a while for a new one before it ends, so a steady stream
// of requests does not pay for starting and ending a thread each (costly
// in virtual machines, where ending one flushes other processors' address
// translations). Threads idle for `idleTime` end.
//
// `Spawn` and `Wait` are called by one owning thread. No thread outlives
// `Wait` (or the destructor), so tasks may use what the owner keeps alive
// until then.
class TaskGroup {
 public:
  TaskGroup(std::size_t stackBytes, std::size_t maxThreads,
            std::chrono::milliseconds idleTime = std::chrono::seconds(10));
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup();

  // Runs the task on an idle thread, on a new one while fewer than
  // `maxThreads` exist, or queues it. When no thread can be started it is
  // queued for the running ones, or run on the caller's thread when there
  // are none, so it always runs. Tasks handle their own failures; an
  // exception that escapes one is dropped.
  void Spawn(std::function<void()> task);

  // Blocks until every task has ended, then ends the threads.
  void Wait();

  // Threads started so far, and the most that ran at once (tests).
  std::size_t threadsStarted() const;
  std::size_t peakThreads() const;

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
  // The next task for a thread that finished one: the oldest queued, or
  // one handed over while it idles. False when the thread should end.
  bool NextTask(Worker& w, std::function<void()>& task);
  void TaskEnded();
  void Reap();

  const std::size_t stackBytes_;
  const std::size_t maxThreads_;
  const std::chrono::milliseconds idleTime_;
  std::list<Worker> workers_;  // the owner's own: only it adds and erases
  mutable std::mutex mu_;
  std::condition_variable done_;             // the last task ended
  std::vector<Worker*> idle_;                // waiting for a task, the latest last
  std::deque<std::function<void()>> queue_;  // waiting for a thread, oldest first
  std::size_t alive_ = 0;                    // threads started and not ended
  std::size_t peak_ = 0;
  // Tasks spawned and not yet ended, queued ones included. Atomic, so a
  // task that ends takes the lock only when it is the last one (to wake
  // `Wait`).
  std::atomic<std::size_t> running_{0};
  std::size_t started_ = 0;
  bool closing_ = false;
  std::vector<Slot> ended_;            // threads that ended, to be joined
  std::atomic<bool> anyEnded_{false};  // ended_ may hold threads
};

}  // namespace zindle::bridge
