// File-system helpers. Text paths are UTF-8 everywhere; these convert at the edge.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace fs = std::filesystem;

fs::path fromUtf8(std::string_view s);
std::string toUtf8(const fs::path& p);

// Whole small text file, or nullopt when it cannot be read.
std::optional<std::string> readFileText(const fs::path& p);
// Writes a small file whole: a temporary name beside it, then moved over the final name.
Result<void> writeFileAtomic(const fs::path& p, std::string_view data, fs::perms perms);
// The same for a file that holds a secret: readable by its owner only from the moment it exists,
// and on the disk before it replaces the old one.
Result<void> writePrivateFileAtomic(const fs::path& p, std::string_view data);
// Creates a folder and its parents (0755).
Result<void> makeDirs(const fs::path& p);

std::string trimSpace(std::string_view s);

// A file's modification time in seconds since 1970 UTC, and in milliseconds (both rounded down).
std::optional<int64_t> fileMtimeUnix(const fs::path& p);
std::optional<int64_t> fileMtimeMs(const fs::path& p);
// Sets access and modification times (milliseconds since 1970 UTC). Best effort.
bool setFileTimesMs(const fs::path& p, int64_t ms);

// Makes the names in a folder durable (a file just renamed into it). Windows keeps names durable
// by itself, so there it does nothing.
Result<void> syncFolder(const fs::path& dir);

// Moves from to to, failing (EEXIST-like, exists set) rather than replacing a file already at to.
Result<void> renameNoReplace(const fs::path& from, const fs::path& to, bool* exists = nullptr);
