/*
 * Tells whether a file of a given size, and with a hash the given SHA-256, is already at a path or
 * at one of its numbered twins from 2 to 19, each looked up by full path.
 */
#include "pc/arrive/presence.h"

#include <system_error>

#include "pc/app.h"
#include "pc/arrive/names.h"

namespace fs = std::filesystem;

namespace {
Found lookUp(const fs::path& p, int64_t size) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  if (!ec) return static_cast<int64_t>(n) == size ? Found::Same : Found::Other;
  return ec == std::errc::no_such_file_or_directory ? Found::Missing : Found::Other;
}
}  // namespace

bool presentHere(App& app, const fs::path& path, int64_t size, const std::string* hash) {
  auto matches = [&](const fs::path& p) { return !hash || app.index.fileHash(p) == *hash; };
  Found f = lookUp(path, size);
  if (f == Found::Same && matches(path)) return true;
  for (int n = 2; n <= 19; ++n) {
    fs::path twin = twinPath(path, n);
    Found t = lookUp(twin, size);
    // Only a name with no entry at all ends the search; a dangling link reports no such file yet
    // still exists, so the search goes on.
    if (t == Found::Missing) {
      // A folder or other entry without a size still counts as taken.
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(twin, ec))) return false;
      continue;
    }
    if (t == Found::Same && matches(twin)) return true;
  }
  return false;
}
