// The library: every photo, video, RAW file and screenshot below the save place as one list, and
// thumbnails of them made by a long-lived helper process and kept in a disk cache.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/http.h"
#include "common/platform/child.h"

struct App;

// "photo", "video", "raw", "shot", or empty when the file is not listed.
std::string_view kindOf(std::string_view name);

struct LibItem {
  std::string r;  // relative to the save place, "/" between folders
  std::string n;
  int64_t s = 0;
  int64_t t = 0;  // modification time, Unix seconds
  std::string k;
  bool d = false;  // in the Duplicates folder
  bool p = false;  // one of a RAW pair
};

// One file the walk found: its folder relative to the walked root ("" at the top, "/" between
// folders), its name, size and modification time in nanoseconds.
struct WalkedFile {
  std::string_view dir;
  std::string_view name;
  int64_t size = 0;
  int64_t mtimeNs = 0;
};
// Walks root without following symbolic links and without entering folders whose name begins
// with "."; want(name) is asked before a file's information is read. Unreadable folders are
// passed over. One implementation per platform.
void walkMedia(const std::filesystem::path& root, const std::function<bool(std::string_view name)>& want,
               const std::function<void(const WalkedFile&)>& onFile);

// Every listed file below root: RAW pairs marked, newest first, equal times by "r".
std::vector<LibItem> listLibrary(const std::filesystem::path& root);
// {"items": [...], "root": root} with the keys of each item in their fixed order.
std::string libraryJson(const std::vector<LibItem>& items, const std::string& root);

// The cache file's name for a thumbnail: SHA-1 of "path|size|mtimeNs|px" in hex, then ".jpg".
std::string thumbFileName(const std::filesystem::path& full, int64_t size, int64_t mtimeNs, int px);
// The requested size when it is a number from 64 to 2048, else 320.
int thumbSize(std::string_view s);

// The thumbnail helper, process-wide: the running child, the flag that ends thumbnails for the
// rest of the run, and the gate that lets two requests at a time near the helper.
class ThumbHelper {
 public:
  using Starter = std::function<Result<std::unique_ptr<platform::Child>>()>;
  // How a helper is started and made ready; the platform's own helper unless a test sets one.
  Starter start;
  // Where thumbnails are kept; empty means the platform's cache folder.
  std::filesystem::path cacheDir;
  // How long one answer may take before the helper counts as lost (a decoder caught in a loop).
  std::chrono::milliseconds answerTimeout{120'000};

  // Makes dst from src at px; the error text otherwise (dst then does not exist).
  Result<void> make(App& app, const std::filesystem::path& src, const std::filesystem::path& dst, int px);
  std::counting_semaphore<2> gate{2};

 private:
  Result<void> startLocked(App& app);
  std::mutex mu_;  // the helper mutex: guards everything below
  std::unique_ptr<platform::Child> child_;
  bool disabled_ = false;
};

// The platform's helper: started, and its "READY" read (a helper script written first where
// the platform's helper needs one).
Result<std::unique_ptr<platform::Child>> startThumbHelper();
// Starts a helper, writes its script (when there is one) and waits for its "READY".
Result<std::unique_ptr<platform::Child>> startHelperProcess(const platform::Child::Options& options,
                                                            std::string_view script);
std::filesystem::path defaultThumbCacheDir();

void libraryHandler(App& app, http::Request& req, http::Response& res);
void thumbHandler(App& app, http::Request& req, http::Response& res);
