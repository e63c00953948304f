/*
 * Fills calendar fields with the reentrant POSIX calls; the UTC offset comes from tm_gmtoff.
 */
#include "common/platform/calendar.h"

namespace platform {

std::tm localCalendar(std::time_t t, long* utcOffset) {
  std::tm tm{};
  localtime_r(&t, &tm);
  if (utcOffset) *utcOffset = tm.tm_gmtoff;
  return tm;
}

std::tm utcCalendar(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tm;
}

}  // namespace platform
