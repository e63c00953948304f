// The drive of a save place on Linux: the top of the mount it lies on.
#include <sys/stat.h>

#include "common/fsutil.h"
#include "pc/arrive/place.h"

std::string driveName(const fs::path& root) {
  // The mount point: the highest folder above the place that is still on the same device.
  fs::path p = root;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  struct stat here{};
  if (::stat(p.c_str(), &here) != 0) return toUtf8(p.root_path());
  for (;;) {
    fs::path up = p.parent_path();
    struct stat st{};
    if (up == p || ::stat(up.c_str(), &st) != 0 || st.st_dev != here.st_dev) break;
    p = up;
  }
  return toUtf8(p);
}
