// The drive of a save place on Windows: its drive letter, as "E:\".
#include "common/fsutil.h"
#include "pc/arrive/place.h"

std::string driveName(const fs::path& root) { return toUtf8(root.root_name()) + "\\"; }
