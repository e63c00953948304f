// What the Mac sender moves: the files of a chosen folder, or the Photos library's originals,
// each with the path it is stored under on the new computer.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "MacSender/photo_library.h"
#include "common/clock.h"

namespace mac {

struct Item {
  std::string rel;  // stored path on the new computer, "/" separators; the item's identity
  int64_t size = -1;
  std::optional<TimePoint> date;
  std::variant<std::filesystem::path, PhotoResource> source;
  bool isPhoto() const { return std::holds_alternative<PhotoResource>(source); }
};

// Photos and videos, by lower-case extension.
bool isMedia(const std::filesystem::path& p);
// Every regular file under folder (hidden files and packages skipped), sorted per folder.
std::vector<Item> folderItems(const std::filesystem::path& folder, bool mediaOnly);
// Photos items named "Photos Library/YYYY/MM/name" ("No date"), twins numbered "name (n).ext".
std::vector<Item> libraryItems(const std::vector<PhotoAsset>& assets);

}  // namespace mac
