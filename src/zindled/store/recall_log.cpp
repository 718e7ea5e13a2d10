#include "zindled/store/recall_log.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace zindle::zindled::store {

RecallLog::RecallLog(Store& store, Limits limits) : store_(store), limits_(limits) {
  writer_ = std::thread([this] { run(); });
}

RecallLog::~RecallLog() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopping_ = true;
  }
  work_.notify_all();
  writer_.join();
}

void RecallLog::Add(RecallRecord record, double now) {
  std::unique_lock<std::mutex> lock(mu_);
  if (queue_.size() >= limits_.capacity) {
    room_.wait_for(lock, limits_.addWait,
                   [this] { return queue_.size() < limits_.capacity || stopping_; });
  }
  if (queue_.size() >= limits_.capacity) {
    ++added_;
    ++done_;
    if (dropped_++ == 0 || dropped_ % 1000 == 0) {
      std::fprintf(stderr, "zindled: recall analytics are behind; %lld search(es) not recorded\n",
                   static_cast<long long>(dropped_));
    }
    room_.notify_all();
    return;
  }
  queue_.emplace_back(std::move(record), now);
  ++added_;
  // The writer is woken for the first record and for a full batch; in
  // between it is gathering and needs no call.
  bool wake = queue_.size() == 1 || queue_.size() >= limits_.batch;
  lock.unlock();
  if (wake) work_.notify_one();
}

void RecallLog::Flush() {
  std::unique_lock<std::mutex> lock(mu_);
  std::uint64_t target = added_;
  // Records are stored in the order they were added, so everything up to
  // `target` is stored once `done_` reaches it.
  while (done_ < target) {
    if (!busy_ && !queue_.empty()) {
      storeBatch(lock);
    } else {
      room_.wait(lock);
    }
  }
}

std::int64_t RecallLog::Dropped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return dropped_;
}

void RecallLog::Hold(bool held) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    held_ = held;
  }
  work_.notify_all();
}

void RecallLog::storeBatch(std::unique_lock<std::mutex>& lock) {
  busy_ = true;
  std::size_t n = std::min(queue_.size(), limits_.batch);
  std::vector<std::pair<RecallRecord, double>> batch;
  batch.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    batch.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  lock.unlock();
  room_.notify_all();
  bool stored = true;
  try {
    store_.Write([&](Conn& c) {
      for (const auto& [record, at] : batch) RecordRecall(c, record, at);
    });
  } catch (const std::exception& e) {
    stored = false;
    std::fprintf(stderr, "zindled: %zu recall record(s) not stored: %s\n", n, e.what());
  }
  lock.lock();
  if (!stored) dropped_ += static_cast<std::int64_t>(n);
  done_ += n;
  busy_ = false;
  room_.notify_all();
  work_.notify_all();
}

void RecallLog::run() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    work_.wait(lock, [this] { return stopping_ || (!held_ && !busy_ && !queue_.empty()); });
    if (busy_) {
      // Stopping while a flush stores a batch: wait for it, then go on.
      work_.wait(lock, [this] { return !busy_; });
      continue;
    }
    if (queue_.empty()) return;  // stopping, and everything is stored
    if (!stopping_ && queue_.size() < limits_.batch) {
      work_.wait_for(lock, limits_.gather,
                     [this] { return stopping_ || queue_.size() >= limits_.batch; });
      // A flush may have stored the queue meanwhile, or a hold begun.
      if (busy_ || queue_.empty() || (held_ && !stopping_)) continue;
    }
    storeBatch(lock);
  }
}

}  // namespace zindle::zindled::store
