// The freedesktop Trash, as the sender uses it: the shared implementation, dated now.
#pragma once
#include <filesystem>

#include "common/platform/trash.h"

namespace wendrel {

// Moves one file into the trash: the home trash (dataHome/Trash) when the file is on the same
// file system, else $topdir/.Trash/$uid or $topdir/.Trash-$uid of the file's mount.
inline Result<void> moveToTrash(const std::filesystem::path& file, const std::filesystem::path& dataHome) {
  return platform::moveToTrash(file, dataHome, realClock().now());
}

}  // namespace wendrel
