#include "platform/clock.h"

#include <memory>
#include <mutex>
#include <utility>

namespace zindle::platform {

namespace {

// The replacement clock, if any. Readers copy the pointer under the lock and
// call it outside, so a replacement that is slow (or itself reads the time)
// never blocks other threads or deadlocks.
std::mutex& ClockMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const std::function<TimePoint()>>& ClockSlot() {
  static std::shared_ptr<const std::function<TimePoint()>> slot;
  return slot;
}

}  // namespace

TimePoint Now() {
  std::shared_ptr<const std::function<TimePoint()>> fn;
  {
    std::lock_guard<std::mutex> lock(ClockMutex());
    fn = ClockSlot();
  }
  if (fn) return (*fn)();
  return std::chrono::system_clock::now();
}

void SetClock(std::function<TimePoint()> now) {
  auto fn = now ? std::make_shared<const std::function<TimePoint()>>(std::move(now)) : nullptr;
  std::lock_guard<std::mutex> lock(ClockMutex());
  ClockSlot() = std::move(fn);
}

void ResetClock() {
  SetClock(nullptr);
}

double UnixSeconds(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  return static_cast<double>(ns.count()) / 1e9;
}

}  // namespace zindle::platform
