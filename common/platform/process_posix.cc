/*
 * Searches PATH on POSIX systems for an executable that is not a folder.
 */
#include <unistd.h>

#include <cstdlib>

#include "common/fsutil.h"
#include "common/platform/process.h"

namespace platform {

std::optional<fs::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string p = path;
  size_t pos = 0;
  // Using <= lets the entry after the last colon be checked too; empty entries are skipped.
  while (pos <= p.size()) {
    size_t colon = p.find(':', pos);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(pos, colon - pos);
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / name;
      if (access(cand.c_str(), X_OK) == 0 && !fs::is_directory(cand)) return cand;
    }
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace platform
