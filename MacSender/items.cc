// The items of a folder (a walk that skips what a Mac hides) and of the Photos library (its
// originals, named by date).
#include "MacSender/items.h"

#include <cstdio>
#include <set>

#include "common/fsutil.h"
#include "common/walk.h"

namespace mac {

namespace fs = std::filesystem;

namespace {

// Each byte passes through unsigned char before std::tolower, so bytes of multibyte UTF-8 never
// give a negative argument.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The extension without its dot, in lower case; "" when none.
std::string lowerExtension(const fs::path& p) {
  // For example "a.JPG" gives "jpg" and "x.tar.gz" gives "gz"; a dot-file such as ".hidden" has no
  // extension.
  std::string ext = toUtf8(p.extension());
  return ext.empty() ? ext : lower(ext.substr(1));
}

}  // namespace

bool isMedia(const fs::path& p) {
  // Built once. Lookup is exact after lowering, so a file without an extension, looked up as "",
  // never matches.
  static const std::set<std::string> media = {
      "jpg", "jpeg", "png", "heic", "heif", "gif", "webp", "tif", "tiff", "bmp", "avif", "jxl",
      "dng", "raw", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2",
      "raf", "srw", "pef", "x3f", "3fr", "erf", "kdc", "mos", "mrw", "mov", "mp4", "m4v",
      "avi", "mkv", "mts", "m2ts", "3gp", "3g2", "wmv", "mpg", "mpeg", "vob", "webm", "dv"};
  return media.contains(lowerExtension(p));
}

namespace {

// Folders the Mac shows as one document; their insides are never sent one by one.
bool isPackage(const fs::path& dir) {
  static const std::set<std::string> kinds = {
      "app", "bundle", "framework", "plugin", "kext", "pkg", "mpkg", "photoslibrary", "photolibrary",
      "migratedphotolibrary", "aplibrary", "imovielibrary", "fcpbundle", "tvlibrary", "musiclibrary",
      "theater", "logicx", "band", "rtfd", "pages", "numbers", "key", "xcodeproj", "xcworkspace",
      "playground", "scptd", "wdgt", "prefpane", "saver", "qlgenerator", "mdimporter", "lpdf"};
  return kinds.contains(lowerExtension(dir));
}

// The callback returns true only to descend into a folder; files are collected into out and always
// return false.
void walk(const fs::path& dir, const std::string& relPrefix, bool mediaOnly, std::vector<Item>& out) {
  walkTree(
      dir,
      [&](const WalkEntry& w) {
        const auto& e = w.entry;
        std::string_view name = w.name;
        // The hidden test comes before the folder test, so a folder such as ".cache" is never
        // entered.
        if (name.starts_with(".")) return false;  // hidden
        if (fs::is_directory(w.status)) return !isPackage(e.path());
        // Symbolic links are left out even when they point to a media file.
        if (!fs::is_regular_file(w.status)) return false;  // links, devices, sockets
        // Skips AppleDouble "._" files and the folder-icon file named "Icon" followed by a
        // carriage return.
        if (name == "Icon\r" || name.starts_with("._")) return false;
        if (mediaOnly && !isMedia(e.path())) return false;
        Item item;
        // For example "Trip/" + "Day 2/" + "d.mov" gives "Trip/Day 2/d.mov".
        item.rel = relPrefix + std::string(w.parentRel) + std::string(name);
        std::error_code sec;
        auto size = e.file_size(sec);
        // -1 marks a size that could not be read.
        item.size = sec ? -1 : static_cast<int64_t>(size);
        // The date keeps its milliseconds, including times before 1970, and stays empty when the
        // modification time cannot be read.
        if (auto m = fileMtimeMs(e.path())) item.date = TimePoint(std::chrono::milliseconds(*m));
        item.source = e.path();
        out.push_back(std::move(item));
        return false;
      },
      WalkOrder::Path);
}

}  // namespace

std::vector<Item> folderItems(const fs::path& folder, bool mediaOnly) {
  std::vector<Item> out;
  // A path ending in a separator has an empty filename(), so for "/x/Trip/" the name of the parent
  // component, "Trip", is used.
  walk(folder, toUtf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename()) + "/",
       mediaOnly, out);
  return out;
}

// Resources of any other type, such as edited renderings and adjustment data, are not sent.
bool isSentType(int type) {
  return type == kPhoto || type == kVideo || type == kAudio || type == kAlternatePhoto || type == kPairedVideo;
}

std::vector<Item> libraryItems(const std::vector<PhotoAsset>& assets) {
  std::vector<Item> out;
  std::set<std::string> used;
  for (const auto& asset : assets) {
    // Uses the creation date, then the modification date; with neither, the item goes under "No
    // date".
    std::optional<TimePoint> date = asset.created ? asset.created : asset.modified;
    std::string folder = "Photos Library/No date";
    if (date) {
      LocalTime t = localTime(*date);
      char buf[64];
      // Year and month in local time; for example 2019-07-03 gives "Photos Library/2019/07".
      std::snprintf(buf, sizeof buf, "Photos Library/%04d/%02d", t.year, t.month);
      folder = buf;
    }
    for (const auto& res : asset.resources) {
      if (!isSentType(res.type)) continue;
      std::string name = folder + "/" + res.originalFilename;
      // Names are compared without regard to case, so "IMG_0001.JPG" and then "img_0001.jpg" in
      // one folder make the second "img_0001 (2).jpg". Numbering starts at 2 and counts up to the
      // first free name.
      if (used.contains(lower(name))) {
        std::string file = res.originalFilename;
        // The split is at the last dot, so "a.b.jpg" becomes "a.b (2).jpg" and "clip" becomes
        // "clip (2)".
        auto dot = file.rfind('.');
        std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : file.substr(dot);
        for (int n = 2;; n++) {
          name = folder + "/" + stem + " (" + std::to_string(n) + ")" + ext;
          if (!used.contains(lower(name))) break;
        }
      }
      // The lowered name is reserved, so later names clash with it whatever their case.
      used.insert(lower(name));
      Item item;
      item.rel = name;
      item.size = res.size;
      item.date = date;
      item.source = res;
      out.push_back(std::move(item));
    }
  }
  return out;
}

}  // namespace mac
