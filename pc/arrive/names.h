// Safe names for arrivals: where inside the save place a file goes and under which name, so that
// every arrival lands in a safe, unique place and never overwrites anything.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>

struct App;

// The longest name an arrival gets, in UTF-8 bytes: with a twin number up to " (99999)" and
// ".partial" behind it, it still fits the 255 that file systems allow (Windows counts UTF-16
// units, never more than the UTF-8 bytes).
inline constexpr size_t kMaxNameBytes = 255 - 8 - 8;

std::string cleanName(std::string_view name);
// A safe relative path (system separators); never empty, never climbs out.
std::filesystem::path cleanRel(std::string_view rel);
// The same path as UTF-8 text with "/" between its elements.
std::string cleanRelText(std::string_view rel);
// The sender folder for a "from" text: the save place joined with "From ...".
std::filesystem::path fromFolder(App& app, std::string_view from);
std::string senderFolderName(std::string_view from);
// Twin n of a name or path: "stem (n).ext".
std::string twinName(const std::string& name, int n);
std::filesystem::path twinPath(const std::filesystem::path& path, int n);
// A free full path for a new arrival; the caller holds the state lock (the upload table is asked).
std::filesystem::path uniquePath(App& app, const std::filesystem::path& folder, const std::string& name);
// Whether an upload still arriving holds path as its final name. The caller holds the state lock.
bool reservedName(App& app, const std::filesystem::path& path);
// From twin number n on (1 is the name itself), the first of name, "name (2)", ... that names
// nothing on disk; n is left at its number. Asks only the drive, so it takes no lock: the caller
// still checks reservedName under the lock.
std::filesystem::path freeOnDisk(const std::filesystem::path& folder, const std::string& name, int& n);
// The first numbered twin of path that does not exist (never path itself).
std::filesystem::path uniqueFree(const std::filesystem::path& path);
// Whether path, or one of its twins 2..19 up to the first missing one, exists with that size.
bool sameFileHere(const std::filesystem::path& path, int64_t size);
