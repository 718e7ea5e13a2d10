#include "platform/localtime.h"

#include <ctime>

namespace zindle::platform {

CivilTime LocalTime(std::int64_t unixSeconds) {
  // localtime_r need not look at TZ again after the first call; tzset does.
  tzset();
  const auto t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace zindle::platform
