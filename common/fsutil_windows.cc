// The Windows parts of the file-system helpers.
#include "common/fsutil.h"
#include "common/platform/win32.h"

namespace {
// FILETIME counts 100-nanosecond steps from 1601; Unix time counts from 1970.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

int64_t fileTimeTicks(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME fileTimeFromUnixMs(int64_t ms) {
  uint64_t ticks = static_cast<uint64_t>(ms * 10000 + kFileTimeUnixEpoch);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}
}  // namespace

Result<void> writePrivateFileAtomic(const fs::path& p, std::string_view data) {
  // The settings folder lies in the person's own profile, which only they can read.
  return writeFileAtomic(p, data, fs::perms::owner_read | fs::perms::owner_write);
}

std::optional<int64_t> fileMtimeUnix(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  int64_t ticks = fileTimeTicks(a.ftLastWriteTime) - kFileTimeUnixEpoch;
  // Whole seconds, rounded down as the Unix stat does for times before 1970 too.
  return ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
}

std::optional<int64_t> fileMtimeMs(const fs::path& p) {
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  int64_t ticks = fileTimeTicks(a.ftLastWriteTime) - kFileTimeUnixEpoch;
  return ticks >= 0 ? ticks / 10000 : -((-ticks + 9999) / 10000);
}

Result<void> syncFolder(const fs::path& dir) {
  (void)dir;
  return {};
}

bool setFileTimesMs(const fs::path& p, int64_t ms) {
  if (ms < -kFileTimeUnixEpoch / 10000 || ms > (INT64_MAX - kFileTimeUnixEpoch) / 10000) return false;
  // Backup semantics lets the same call open folders as well as files.
  win::Handle h(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  FILETIME t = fileTimeFromUnixMs(ms);
  return SetFileTime(h.get(), nullptr, &t, &t) != 0;
}

Result<void> renameNoReplace(const fs::path& from, const fs::path& to, bool* exists) {
  if (exists) *exists = false;
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken, in one step; write
  // through returns only once the new name is on the drive (what a folder sync does elsewhere).
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    if (exists) *exists = true;
    return fail("rename " + toUtf8(from) + " " + toUtf8(to) + ": file exists");
  }
  return fail("rename " + toUtf8(from) + " " + toUtf8(to) + ": " + win::errorText(err));
}
