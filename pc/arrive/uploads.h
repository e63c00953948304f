// Receiving a file in pieces: start, chunk and finish, thin handlers over the arrival core
// (arrival.h) that keep the pieces received in the upload table, under the state lock.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

struct App;

inline constexpr size_t kStartBodyLimit = 8192;
// Open uploads (started, not finished) per client address and in all; past either, the one idle
// longest makes room if it has been idle for kIdleBeforeDrop, else the start is refused.
inline constexpr size_t kOpenPerClient = 64;
inline constexpr size_t kOpenInAll = 1024;
inline constexpr std::chrono::seconds kIdleBeforeDrop{60};
inline constexpr const char* kTooManyOpen =
    "Too many files are on their way at once. Wait until some have arrived, then try again.";

// What start asks for.
struct StartRequest {
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;
  bool skipDuplicates = false;
  bool test = false;
  std::string path;
  bool hasPath = false;
  std::string from;
};
// Decodes start's body; keys of the wrong type, or a negative size, make the whole body unusable.
std::optional<StartRequest> parseStart(std::string_view body);

