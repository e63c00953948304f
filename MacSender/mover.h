// The Mac sender's one state object: the window draws only its published view and calls its
// operations. It connects through an Uploader, lists a folder or the Photos library, checks
// what the receiver has (mover.cc), sends the rest four items at a time (sending.cc), and frees
// afterwards only what the receiver confirmed by content (freeing.cc). mu_ guards every field
// below it; nothing is sent or read from disk while it is held.
#pragma once
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "MacSender/items.h"
#include "MacSender/photo_library.h"
#include "MacSender/platform.h"
#include "MacSender/texts.h"
#include "MacSender/uploader.h"
#include "common/clock.h"
#include "common/http_client.h"

namespace mac {

enum class Stage { start, choose, asking, counting, ready, sending, done, failed };
std::string stageName(Stage s);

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

// Sends one item; a photo is exported to a temporary file first. hash, when given, receives the
// SHA-256 of an exported photo's bytes as they were sent.
SendResult<void> sendItem(const Item& item, const Uploader& up, PhotoLibrary* photos, const SentFn& sent,
                          std::string* hash = nullptr);
// The lower-case hex SHA-256 of a file's content.
std::optional<std::string> sha256File(const std::filesystem::path& p);

class Mover {
 public:
  // ticker: a 1-second timer redraws the speed during a send.
  Mover(MacPlatform& platform, std::shared_ptr<http::HttpClient> client, Clock& clock = realClock(),
        bool ticker = true);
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

  MacPlatform& platform_;
  PhotoLibrary* photos_;
  std::shared_ptr<http::HttpClient> client_;
  Clock& clock_;
  bool ticker_;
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
