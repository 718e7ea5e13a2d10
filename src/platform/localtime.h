// Calendar time in the local time zone (on POSIX systems the zone that TZ
// names, else the system's), read afresh on every call so a changed TZ
// takes effect at once.
#pragma once

#include <cstdint>

namespace zindle::platform {

struct CivilTime {
  int year = 0;
  int month = 0;  // 1–12
  int day = 0;    // 1–31
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The local date and time of a moment given in whole seconds since the
// Unix epoch.
CivilTime LocalTime(std::int64_t unixSeconds);

}  // namespace zindle::platform
