// Text forms shared by `stats` and `stats memories`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zindle::cli {

// Throws the exit-2 error "--days must be between 1 and 365" unless `days`
// lies in that range.
void checkDays(long long days);

// The decimal digits with a comma between groups of three (1234567 →
// "1,234,567"); a negative number is "-" followed by its magnitude so
// written.
std::string thousands(std::int64_t n);

// "3↑ 1↓", "2↑", "4↓", or "-" when there is no rating.
std::string ratedCell(std::int64_t up, std::int64_t down);

// The whole-number percentage part × 100 ÷ whole, truncated toward zero
// (7 of 9 → 77). `whole` must not be 0.
std::int64_t percentOf(std::int64_t part, std::int64_t whole);

// A measured figure as people read it: rounded to two decimals, trailing
// zeros dropped (22.333… → "22.33", 412.5 → "412.5", 300 → "300",
// 0.004 → "0"). Magnitudes from 1e15 on, and values that are not finite,
// keep their shortest form (1e+15).
std::string roundedText(double v);

// The calendar date `days` days after the date that starts `timestamp`
// (its YYYY-MM-DD part), written YYYY-MM-DD; nothing when that part is not
// a valid date, or when `days` is beyond a million. Plain calendar
// arithmetic: no clock and no time zone.
std::optional<std::string> dateAfter(std::string_view timestamp, long long days);

}  // namespace zindle::cli
