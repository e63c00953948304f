// Texts of the window: sizes, speed and time left.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace mac {

std::string gb(int64_t bytes);                   // decimal units
std::string speedText(double bytesPerSecond);    // "%.1f MB/s"
std::string leftText(double seconds);
// Speed and time-left texts after elapsed seconds; nothing in the first second or before a byte.
std::optional<std::pair<std::string, std::string>> speedFigures(double elapsed, int64_t sent, int64_t total);

}  // namespace mac
