/*
 * Tests a clock that can be swapped for a function returning a chosen time. SetClock installs the
 * function, Now reads through it, and ResetClock or a null function brings back the system clock.
 * The replacement is shared by the whole process, so the fixture resets it after each test, and
 * the last test swaps it while other threads read.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace zindle::platform {
namespace {

class ClockTest : public ::testing::Test {
 protected:
  void TearDown() override { ResetClock(); }
};

TimePoint At(double seconds) {
  return TimePoint(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::duration<double>(seconds)));
}

TEST_F(ClockTest, ReplaceableAndResettable) {
  SetClock([] { return At(1700000000.5); });
  // The half second is exact in binary, so comparing doubles for equality works here.
  EXPECT_EQ(UnixSeconds(Now()), 1700000000.5);
  ResetClock();
  const auto real = std::chrono::system_clock::now();
  EXPECT_LT(std::chrono::abs(Now() - real), std::chrono::seconds(5));
  SetClock(nullptr);  // the same as a reset
  EXPECT_LT(std::chrono::abs(Now() - real), std::chrono::seconds(5));
}

TEST_F(ClockTest, UnixSecondsKeepsTheFraction) {
  EXPECT_EQ(UnixSeconds(TimePoint()), 0.0);
  EXPECT_DOUBLE_EQ(UnixSeconds(At(1765432100.25)), 1765432100.25);
}

TEST_F(ClockTest, ReadersAndAReplacementRunTogether) {
  // Threads read the time while another thread keeps replacing the clock;
  // every reading comes whole from one of the two clocks.
  SetClock([] { return At(100); });
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 3; ++t) {
    readers.emplace_back([&] {
      for (int i = 0; i < 2000 && !stop; ++i) {
        const double s = UnixSeconds(Now());
        if (s != 100.0 && s != 200.0) ++bad;
      }
    });
  }
  for (int i = 0; i < 200; ++i) {
    const double s = i % 2 == 0 ? 200 : 100;
    // The lambda copies s, because the clock outlives this turn of the loop and a reference would
    // dangle.
    SetClock([s] { return At(s); });
  }
  stop = true;
  // Joining comes before bad is read, so every count is in, and before the locals the threads
  // refer to go away.
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad, 0);
}

}  // namespace
}  // namespace zindle::platform
