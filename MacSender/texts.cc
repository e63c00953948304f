/*
 * Formats the sizes, speed and time-left texts for the window, and derives speed and time left
 * from elapsed seconds and byte counts.
 */
#include "MacSender/texts.h"

#include <cstdio>

namespace mac {

namespace {

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::string gb(int64_t bytes) {
  // Below 1e9 bytes the figure is whole decimal megabytes, so 999,999,999 bytes rounds to "1000
  // MB" rather than switching to GB.
  if (bytes < 1'000'000'000) return format("%.0f MB", static_cast<double>(bytes) / 1e6);
  return format("%.1f GB", static_cast<double>(bytes) / 1e9);
}

// Divides by 1048576, so 2.25 × 1048576 bytes per second prints as "2.2 MB/s".
std::string speedText(double rate) { return format("%.1f MB/s", rate / 1048576.0); }

std::string leftText(double t) {
  if (t < 60) return "under a minute left";
  // Minutes are truncated: 3599 s gives 59.
  if (t < 3600) return "about " + std::to_string(static_cast<int64_t>(t / 60)) + " min left";
  int64_t s = static_cast<int64_t>(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "about %lld h %02lld min left", static_cast<long long>(s / 3600),
                static_cast<long long>((s % 3600) / 60));
  return buf;
}

// Example: 2 MiB in 2 s is 1 MiB/s, and 61 MiB left takes 61 s, "about 1 min left". A sent count
// past the total clamps remaining to zero.
std::optional<std::pair<std::string, std::string>> speedFigures(double elapsed, int64_t sent, int64_t total) {
  if (elapsed <= 1 || sent < 1) return std::nullopt;
  double rate = static_cast<double>(sent) / elapsed;
  int64_t remaining = total - sent;
  if (remaining < 1) remaining = 0;
  return std::pair(speedText(rate), leftText(static_cast<double>(remaining) / rate));
}

}  // namespace mac
