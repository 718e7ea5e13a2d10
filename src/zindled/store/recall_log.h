// Recall analytics written off the request path. A search hands its record
// to `Add` and answers at once; one writer thread lets records gather for
// at most `gather` and stores them in batches, one transaction per batch.
// So no search waits behind a checkpoint or a long write, and searches do
// not each commit: every commit makes each pooled reader drop its page
// cache at its next read (SQLite sees the log changed), which a search per
// commit turned into hundreds of page reads per search.
//
// Nothing is lost on an orderly stop: the destructor (and `Flush`) waits
// until every record added before it is committed. The queue is bounded:
// when it is full, `Add` waits for room for at most `addWait`; a record that
// still finds no room is counted in `Dropped` and named on standard error,
// never lost silently. A batch the store refuses (a full disk) is counted
// the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "zindled/store/memories.h"
#include "zindled/store/store.h"

namespace zindle::zindled::store {

class RecallLog {
 public:
  struct Limits {
    std::size_t capacity = 20000;  // records waiting at most
    std::size_t batch = 500;       // records per transaction at most
    std::chrono::milliseconds addWait{500};
    std::chrono::milliseconds gather{100};  // longest wait for a batch to fill
  };
  explicit RecallLog(Store& store) : RecallLog(store, Limits{}) {}
  RecallLog(Store& store, Limits limits);
  // Stores everything still queued, then stops the writer.
  ~RecallLog();
  RecallLog(const RecallLog&) = delete;
  RecallLog& operator=(const RecallLog&) = delete;

  // Queues the record of a search made at `now`.
  void Add(RecallRecord record, double now);
  // Returns once every record added before the call is committed (or
  // counted as dropped), so a reader sees the searches already answered.
  // When the writer is not busy, the caller stores the queue itself.
  void Flush();
  // Records that could not be stored (queue full past the wait, or a
  // failed write).
  std::int64_t Dropped() const;
  // While held, the writer thread takes nothing from the queue; only
  // `Flush` and the stop store it (a test switch: it shows what those two
  // store).
  void Hold(bool held);

 private:
  void run();
  // Takes a batch from the queue and commits it; called with `lock` held,
  // the queue not empty and no other batch being stored.
  void storeBatch(std::unique_lock<std::mutex>& lock);

  Store& store_;
  Limits limits_;
  mutable std::mutex mu_;
  std::condition_variable work_;  // the writer waits for records
  std::condition_variable room_;  // adders wait for room, flushers for progress
  std::deque<std::pair<RecallRecord, double>> queue_;
  std::uint64_t added_ = 0;  // records ever accepted or dropped, in order
  std::uint64_t done_ = 0;   // of those, the ones committed or dropped
  std::int64_t dropped_ = 0;
  bool held_ = false;
  bool busy_ = false;  // a batch is being stored
  bool stopping_ = false;
  std::thread writer_;
};

}  // namespace zindle::zindled::store
