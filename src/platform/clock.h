// The clock and the wait, replaceable as a whole so tests control time.
#pragma once

#include <chrono>
#include <functional>

namespace zindle::platform {

using TimePoint = std::chrono::system_clock::time_point;
using Duration = std::chrono::nanoseconds;

// The current time. Tests may replace it (`SetClock`); `ResetClock`
// restores the system clock.
TimePoint Now();
void SetClock(std::function<TimePoint()> now);
void ResetClock();

// Seconds since the Unix epoch as a double (nanosecond clock / 1e9).
double UnixSeconds(TimePoint t);

}  // namespace zindle::platform
