// The freedesktop Trash: a file goes to the trash of its own file system, with its .trashinfo
// written before the file moves, so the file manager can always put it back.
#pragma once
#include <filesystem>
#include <vector>

#include "common/clock.h"
#include "common/error.h"

namespace platform {

// Moves one file into the trash: the home trash (dataHome/Trash) when the file is on the same
// file system, else $topdir/.Trash/$uid or $topdir/.Trash-$uid of the file's mount (used only
// when it is this user's own folder). Never copies across file systems. The deletion date is
// now, in local time; the information file is on disk before the file moves.
Result<void> moveToTrash(const std::filesystem::path& file, const std::filesystem::path& dataHome, TimePoint now);
// Moves each file in turn; one that cannot be moved stays where it is and the rest still go.
// The last error, if any.
Result<void> moveAllToTrash(const std::vector<std::filesystem::path>& files, const std::filesystem::path& dataHome,
                            TimePoint now);

}  // namespace platform
