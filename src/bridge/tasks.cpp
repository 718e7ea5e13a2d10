#include "bridge/tasks.h"

#include <utility>

#include "exits/error.h"

namespace zindle::bridge {

TaskGroup::TaskGroup(std::size_t stackBytes, std::size_t maxIdle,
                     std::chrono::milliseconds idleTime)
    : stackBytes_(stackBytes), maxIdle_(maxIdle), idleTime_(idleTime) {}

TaskGroup::~TaskGroup() {
  Wait();
}

void TaskGroup::Spawn(std::function<void()> task) {
  Reap();
  ++running_;
  {
    std::lock_guard lock(mu_);
    // An idle thread that no queued task has claimed yet takes it.
    if (idle_ > queue_.size()) {
      queue_.push_back(std::move(task));
      work_.notify_one();
      return;
    }
    ++started_;
  }
  try {
    // The task is moved into the thread only once it exists: on failure it
    // is still here to run.
    auto first = std::make_shared<std::function<void()>>(std::move(task));
    auto slot = threads_.emplace(threads_.end());
    try {
      *slot = platform::Thread([this, slot, first] { Work(slot, std::move(*first)); }, stackBytes_);
    } catch (const Error&) {
      threads_.erase(slot);
      {
        std::lock_guard lock(mu_);
        --started_;
      }
      (*first)();
      TaskEnded();
    }
  } catch (...) {
    // Out of memory before the task could be placed: it is lost, but the
    // count must still come down for Wait.
    TaskEnded();
    throw;
  }
}

void TaskGroup::TaskEnded() {
  if (--running_ == 0) {
    // Under the lock, so Wait cannot miss the wake-up between its check and
    // its wait.
    std::lock_guard lock(mu_);
    done_.notify_all();
  }
}

void TaskGroup::Work(Slot self, std::function<void()> task) {
  for (;;) {
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; one that throws anyway has ended.
    }
    task = nullptr;  // the task's data goes before it is counted as ended
    TaskEnded();
    std::unique_lock lock(mu_);
    if (closing_ || idle_ >= maxIdle_) break;
    ++idle_;
    const bool woken =
        work_.wait_for(lock, idleTime_, [this] { return !queue_.empty() || closing_; });
    --idle_;
    if (!woken || queue_.empty()) break;
    task = std::move(queue_.front());
    queue_.pop_front();
  }
  std::lock_guard lock(mu_);
  ended_.push_back(self);
  anyEnded_ = true;
}

void TaskGroup::Reap() {
  if (!anyEnded_.load()) return;
  std::vector<Slot> ended;
  {
    std::lock_guard lock(mu_);
    ended.swap(ended_);
    anyEnded_ = false;
  }
  for (Slot s : ended) {
    s->Join();
    threads_.erase(s);
  }
}

void TaskGroup::Wait() {
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_.load() == 0; });
    closing_ = true;
    work_.notify_all();
  }
  for (auto& t : threads_) t.Join();
  threads_.clear();
  std::lock_guard lock(mu_);
  ended_.clear();
  anyEnded_ = false;
  closing_ = false;
}

std::size_t TaskGroup::threadsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

}  // namespace zindle::bridge
