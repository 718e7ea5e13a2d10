#include <ctime>

#include "platform/localtime.h"

namespace zindle::platform {

CivilTime LocalTime(std::int64_t unixSeconds) {
  // The C runtime's zone: TZ when it is set ("CET-1CEST"), else the
  // system's; _tzset reads it again on every call.
  _tzset();
  const __time64_t t = unixSeconds;
  std::tm tm{};
  if (_localtime64_s(&tm, &t) != 0) return {};
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

}  // namespace zindle::platform
