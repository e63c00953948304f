// Built where libzip is missing: the carried Mac archive is handed out as it is.
#include <string>

#include "pc/routes/computer.h"

std::string namedMacHelper(std::string_view archive, std::string_view, std::string_view) { return std::string(archive); }

bool macHelperRunsOnMac(std::string_view) { return false; }
