/*
 * Fills calendar fields with the Windows CRT's _s calls.
 */
#include <time.h>

#include "common/platform/calendar.h"

namespace platform {

std::tm localCalendar(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_s(&tm, &t);
  // _timezone counts seconds west of UTC, hence the negation; daylight time adds one hour.
  if (utcOffset) *utcOffset = -_timezone + (tm.tm_isdst > 0 ? 3600 : 0);
  return tm;
}

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_s(&tm, &t);
  return tm;
}

}  // namespace platform
