// The calendar fields of a moment, in local time or in UTC, from the system's thread-safe calls.
#pragma once
#include <ctime>

namespace platform {

// Local time; utcOffset, when given, receives local time's distance from UTC in seconds (east
// positive) at that moment.
std::tm localCalendar(std::time_t t, long* utcOffset = nullptr);
std::tm utcCalendar(std::time_t t);

}  // namespace platform
