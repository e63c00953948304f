#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace fs = std::filesystem;

// One entry met by walkTree. status is the entry's own status: a link is a link, never what it
// points at.
struct WalkEntry {
  const fs::directory_entry& entry;
  fs::file_status status;
  std::string_view name;       // the entry's name in UTF-8
  std::string_view parentRel;  // UTF-8 names of the folders between the root and here, each ending in "/"
  int depth;                   // 0 for the root's own entries
};

// How the names of one folder are put in order.
enum class WalkOrder {
  Native,  // the platform's own name strings
  Utf8,    // the names' UTF-8 bytes
  Path,    // std::filesystem::path comparison of the names
};

// Called for every entry; for a folder (never a linked one) the answer says whether to walk into
// it, for anything else it is not looked at.
using WalkVisit = std::function<bool(const WalkEntry&)>;

// Walks below root depth first, each folder's names in the given order. Links are never followed.
// A folder that cannot be read counts as empty (as far as it was read), and an entry whose own
// status cannot be read is passed over; the walk goes on either way.
void walkTree(const fs::path& root, const WalkVisit& visit, WalkOrder order = WalkOrder::Native);
