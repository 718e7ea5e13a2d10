#include "bridge/tasks.h"

#include <algorithm>
#include <utility>

#include "exits/error.h"

namespace zindle::bridge {

TaskGroup::TaskGroup(std::size_t stackBytes, std::size_t maxThreads,
                     std::chrono::milliseconds idleTime)
    : stackBytes_(stackBytes),
      maxThreads_(std::max<std::size_t>(maxThreads, 1)),
      idleTime_(idleTime) {}

TaskGroup::~TaskGroup() {
  Wait();
}

void TaskGroup::Spawn(std::function<void()> task) {
  Reap();
  ++running_;
  Worker* idle = nullptr;
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      // The thread idle the shortest time: its stack is still warm.
      idle = idle_.back();
      idle_.pop_back();
    } else if (alive_ < maxThreads_) {
      ++alive_;
      ++started_;
      peak_ = std::max(peak_, alive_);
    } else {
      queue_.push_back(std::move(task));
      return;
    }
  }
  if (idle != nullptr) {
    idle->task = std::move(task);
    idle->wake.release();
    return;
  }
  try {
    // The task is moved into the thread only once it exists: on failure it
    // is still here to run.
    auto first = std::make_shared<std::function<void()>>(std::move(task));
    auto slot = workers_.emplace(workers_.end());
    try {
      slot->thread =
          platform::Thread([this, slot, first] { Work(slot, std::move(*first)); }, stackBytes_);
    } catch (const Error&) {
      // No thread now (the system's limit on threads or memory): the task
      // waits for a running thread, or runs here when there is none.
      workers_.erase(slot);
      bool placed = false;
      {
        std::lock_guard lock(mu_);
        --alive_;
        --started_;
        if (!idle_.empty()) {
          // A thread came free meanwhile.
          idle = idle_.back();
          idle_.pop_back();
        } else if (alive_ > 0) {
          queue_.push_back(std::move(*first));
          placed = true;
        }
      }
      if (idle != nullptr) {
        idle->task = std::move(*first);
        idle->wake.release();
      } else if (!placed) {
        try {
          (*first)();
        } catch (...) {
          // Tasks answer their own failures.
        }
        TaskEnded();
      }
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

bool TaskGroup::NextTask(Worker& w, std::function<void()>& task) {
  {
    std::lock_guard lock(mu_);
    if (!queue_.empty()) {
      task = std::move(queue_.front());
      queue_.pop_front();
      return true;
    }
    if (closing_) {
      --alive_;
      return false;
    }
    idle_.push_back(&w);
  }
  if (!w.wake.try_acquire_for(idleTime_)) {
    std::unique_lock lock(mu_);
    auto it = std::find(idle_.begin(), idle_.end(), &w);
    if (it != idle_.end()) {
      // Idle too long, and nobody picked it: it ends.
      idle_.erase(it);
      --alive_;
      return false;
    }
    // Picked just as its time ran out: the task (or the stop) is coming.
    lock.unlock();
    w.wake.acquire();
  }
  if (w.stop) {
    std::lock_guard lock(mu_);
    --alive_;
    return false;
  }
  task = std::move(w.task);
  w.task = nullptr;
  return true;
}

void TaskGroup::Work(Slot self, std::function<void()> task) {
  do {
    try {
      task();
    } catch (...) {
      // Tasks answer their own failures; one that throws anyway has ended.
    }
    task = nullptr;  // the task's data goes before it is counted as ended
    TaskEnded();
  } while (NextTask(*self, task));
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
    s->thread.Join();
    workers_.erase(s);
  }
}

void TaskGroup::Wait() {
  std::vector<Worker*> idle;
  {
    std::unique_lock lock(mu_);
    done_.wait(lock, [this] { return running_.load() == 0; });
    closing_ = true;
    idle.swap(idle_);
  }
  for (Worker* w : idle) {
    w->stop = true;
    w->wake.release();
  }
  for (auto& w : workers_) w.thread.Join();
  workers_.clear();
  std::lock_guard lock(mu_);
  ended_.clear();
  anyEnded_ = false;
  closing_ = false;
}

std::size_t TaskGroup::threadsStarted() const {
  std::lock_guard lock(mu_);
  return started_;
}

std::size_t TaskGroup::peakThreads() const {
  std::lock_guard lock(mu_);
  return peak_;
}

}  // namespace zindle::bridge
