// The Mac sender's one state object: the window draws only its published view and calls its
// operations. It connects through an Uploader, lists a folder or the Photos library, checks
// what the receiver has, sends the rest four items at a time, and frees afterwards only what
// the receiver confirmed by content. mu_ guards every field below it; nothing is sent or read
// from disk while it is held.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "MacSender/photo_library.h"
#include "MacSender/uploader.h"
#include "common/clock.h"
#include "common/http_client.h"

namespace mac {

enum class Stage { start, choose, asking, counting, ready, sending, done, failed };
std::string stageName(Stage s);

struct Item {
  std::string rel;  // stored path on the new computer, "/" separators; the item's identity
  int64_t size = -1;
  std::optional<TimePoint> date;
  std::variant<std::filesystem::path, PhotoResource> source;
  bool isPhoto() const { return std::holds_alternative<PhotoResource>(source); }
};

// What the window shows: a copy of the published properties.
struct MoverView {
  std::string address;
  bool autoFilled = false;
  Stage stage = Stage::start;
  std::string message;
  std::string computer, root;
  int total = 0, already = 0, done = 0, todo = 0;
  int64_t bytesTotal = 0, bytesSent = 0;
  std::string speed, left;
  std::vector<std::string> problems;
  bool mediaOnly = true;
  std::string what = "photos and videos";
  std::string destName = "Photos Library";
  int64_t freeBytes = 0;
  int freeCount = 0;
  int freeKept = 0;  // confirmed by name and size, but the receiver holds other content there
  bool freeAsk = false, freeAfter = true;
  std::string freeMsg;
  bool photosAvailable = false;
  bool busy = false;  // an operation is running
  uint64_t version = 0;
};

struct MoverEnv {
  std::shared_ptr<http::HttpClient> client;
  Clock* clock = &realClock();
  PhotoLibrary* photos = nullptr;
  std::optional<std::string> found;                                   // the address found by itself
  std::function<std::optional<std::string>()> loadAddress;            // the saved "address"
  std::function<void(const std::string&)> saveAddress;
  std::function<std::shared_ptr<void>(const std::string& reason)> stayAwake;  // held for a send
  bool ticker = true;  // a 1-second timer redraws the speed during a send
};

// Photos and videos, by lower-case extension.
bool isMedia(const std::filesystem::path& p);
// Every regular file under folder (hidden files and packages skipped), sorted per folder.
std::vector<Item> folderItems(const std::filesystem::path& folder, bool mediaOnly);
// Photos items named "Photos Library/YYYY/MM/name" ("No date"), twins numbered "name (n).ext".
std::vector<Item> libraryItems(const std::vector<PhotoAsset>& assets);
// Sends one item; a photo is exported to a temporary file first. hash, when given, receives the
// SHA-256 of an exported photo's bytes as they were sent.
SendResult<void> sendItem(const Item& item, const Uploader& up, PhotoLibrary* photos, const SentFn& sent,
                          std::string* hash = nullptr);

// Texts of the window.
std::string gb(int64_t bytes);                   // decimal units
std::string speedText(double bytesPerSecond);    // "%.1f MB/s"
std::string leftText(double seconds);
// Speed and time-left texts after elapsed seconds; nothing in the first second or before a byte.
std::optional<std::pair<std::string, std::string>> speedFigures(double elapsed, int64_t sent, int64_t total);
std::optional<std::string> sha256File(const std::filesystem::path& p);

class Mover {
 public:
  explicit Mover(MoverEnv env);
  ~Mover();

  MoverView view() const;

  // Operations; each runs to its end on the calling thread.
  void prepare();
  void connect();
  void choose(const std::filesystem::path& folder);
  void choosePhotos();
  void check();
  void start() { send(); }
  void send();
  void drawSpeed();
  void tryAgain();
  void findFreeable();
  void freeUp();

  // What the window sets directly.
  void setAddress(std::string a);
  void setStage(Stage s);  // only choose or start
  void setMediaOnly(bool v);
  void setFreeAfter(bool v);
  void setFreeAsk(bool v);
  void setBusy(bool v);

  std::vector<Item> items() const;
  std::set<std::string> confirmed() const;

 private:
  void changed();  // under mu_
  void fail(const SendError& e);
  std::shared_ptr<Uploader> uploader() const;

  MoverEnv env_;
  mutable std::mutex mu_;
  MoverView v_;
  std::vector<Item> items_;
  std::vector<Item> todo_;
  std::set<std::string> confirmed_;
  std::map<std::string, std::string> sentHash_;  // rel -> SHA-256 of the bytes sent
  std::vector<std::string> freeAssets_;
  std::vector<std::pair<std::filesystem::path, int64_t>> freeFiles_;  // location, size
  int64_t freeAssetBytes_ = 0;
  std::shared_ptr<Uploader> up_;
  TimePoint started_;
};

}  // namespace mac
