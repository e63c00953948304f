// Receiving a file in pieces: start, chunk and finish, the upload table they share, and the
// counters and recent list that the status reports.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

struct App;

inline constexpr int64_t kMaxPiece = 67'108'864;  // 64 MiB
inline constexpr size_t kStartBodyLimit = 8192;

// Records a saved file: counters, recent list, have-set and the "saved" event.
void saved(App& app, const std::filesystem::path& final, int64_t size);
// The path relative to the save place with "/" separators, or the base name when there is none.
std::string relToPlace(App& app, const std::filesystem::path& path);
// A new upload id; the caller holds the state lock.
std::string nextUploadId(App& app);
