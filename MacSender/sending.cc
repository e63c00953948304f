// Sending: one item at a time per worker, four workers, the speed redrawn each second.
#include <atomic>
#include <condition_variable>
#include <stop_token>
#include <thread>

#include "MacSender/mover.h"
#include "common/crypto.h"
#include "common/fsutil.h"

namespace mac {

namespace fs = std::filesystem;

// Uploads one item. For a Photos resource it first exports to a uniquely named temporary file,
// which is deleted on every return path. It gives a read error carrying the item's relative path
// when there is no library or the export fails, and a null hash pointer skips hashing.
SendResult<void> sendItem(const Item& item, const Uploader& up, PhotoLibrary* photos, const SentFn& sent,
                          std::string* hash) {
  // A file on disk is hashed when it may be freed, as it is then; only an export, which is
  // gone after its upload, is hashed here.
  if (const auto* path = std::get_if<fs::path>(&item.source)) return up.send(*path, item.rel, item.date, sent);
  const auto& res = std::get<PhotoResource>(item.source);
  if (!photos) return std::unexpected(SendError::read(item.rel + " (no Photos library)"));
  // Sixteen random bytes in hex before the original name keep two exports with the same file name
  // apart while several workers run at once.
  fs::path temp = photos->tempDir() / fromUtf8(hexLower(randomBytes(16)) + "-" + res.originalFilename);
  struct Remove {
    fs::path p;
    ~Remove() {
      std::error_code ec;
      fs::remove(p, ec);  // a left-over temporary file is the system's to clean
    }
  } remove{temp};
  if (auto r = photos->exportResource(res, temp); !r)
    return std::unexpected(SendError::read(item.rel + " (" + r.error().text + ")"));
  // A failed hash leaves an empty string, which the caller takes as no hash and stores nothing
  // for.
  if (hash) *hash = sha256File(temp).value_or("");
  return up.send(temp, item.rel, item.date, sent);
}

// Called by the ticker thread. Before the first second or the first byte, speedFigures gives
// nothing and the previous speed and time-left texts stay on screen.
void Mover::drawSpeed() {
  std::lock_guard lock(mu_);
  double elapsed = std::chrono::duration<double>(clock_.now() - started_).count();
  auto figures = speedFigures(elapsed, v_.bytesSent, v_.bytesTotal);
  if (!figures) return;
  std::tie(v_.speed, v_.left) = *figures;
  changed();
}

void Mover::send() {
  auto up = uploader();
  if (!up) return;
  std::vector<Item> todo;
  int64_t bytesTotal;
  {
    std::lock_guard lock(mu_);
    v_.stage = Stage::sending;
    v_.done = 0;
    v_.bytesSent = 0;
    v_.problems.clear();
    v_.speed.clear();
    v_.left.clear();
    started_ = clock_.now();
    // The workers index this private copy without holding mu_.
    todo = todo_;
    bytesTotal = v_.bytesTotal;
    changed();
  }
  // Kept in a local, so whatever it holds lasts until send returns, on every exit.
  std::shared_ptr<void> awake = platform_.stayAwake("Moving photos to the new computer");
  up->log("Mac helper: sending " + std::to_string(todo.size()) + " items, " + std::to_string(bytesTotal) + " bytes");

  std::jthread ticker;
  if (ticker_) {
    ticker = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The stop-token overload wakes at once on request_stop. Because the predicate is always
      // false, each return means a timeout or a stop, so a tick runs once a second until send
      // stops it.
      while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) {
        if (st.stop_requested()) return;
        drawSpeed();
      }
    });
  }

  Counter counter;
  std::mutex logMu;
  TimePoint logLast = clock_.now();  // guarded by logMu
  std::atomic<bool> stop{false};
  std::mutex errMu;
  std::optional<SendError> firstError;  // guarded by errMu
  // Each of the four workers takes the next index from the shared counter, so each item goes once.
  // A worker ends at the end of the list, after any worker's fatal error, or when the stage is no
  // longer sending.
  auto worker = [&] {
    for (;;) {
      int64_t k = counter.next();
      if (k >= static_cast<int64_t>(todo.size()) || stop) return;
      {
        std::lock_guard lock(mu_);
        if (v_.stage != Stage::sending) return;
      }
      const Item& item = todo[static_cast<size_t>(k)];
      std::string hash;
      auto r = sendItem(item, *up, photos_,
                        [this](int64_t n) {
                          std::lock_guard lock(mu_);
                          v_.bytesSent += n;
                          changed();
                        },
                        &hash);
      int done;
      int64_t sent;
      std::string speed;
      {
        std::lock_guard lock(mu_);
        // A read error counts the item as done and records it as a problem without stopping the
        // send. Any other error leaves done unchanged and stops every worker below.
        if (r) {
          v_.done++;
          confirmed_.insert(item.rel);
          if (!hash.empty()) sentHash_[item.rel] = hash;
        } else if (r.error().kind == SendError::Kind::read) {
          v_.problems.push_back(r.error().detail);
          v_.done++;
        }
        done = v_.done;
        sent = v_.bytesSent;
        speed = v_.speed;
        changed();
      }
      // Only the first fatal error is kept. The other workers finish their current item and return
      // at their next look at stop.
      if (!r && r.error().kind != SendError::Kind::read) {
        std::lock_guard lock(errMu);
        if (!firstError) firstError = r.error();
        stop = true;
        return;
      }
      // Holding logMu makes the 30-second check and the update of logLast one step, so two workers
      // can't both log the same interval.
      std::lock_guard lock(logMu);
      TimePoint now = clock_.now();
      if (now - logLast >= std::chrono::seconds(30)) {
        logLast = now;
        up->log("Mac helper progress: " + std::to_string(done) + " of " + std::to_string(todo.size()) + ", " +
                std::to_string(sent / 1048576) + " of " + std::to_string(bytesTotal / 1048576) + " MB, " + speed);
      }
    }
  };
  {
    // The jthreads join as this block closes, so nothing below runs until all four workers have
    // returned.
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; i++) workers.emplace_back(worker);
  }
  // The ticker is stopped and joined before the outcome is read, so no tick runs after send
  // returns.
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }

  // A fatal error goes to fail and skips the done stage and any freeing.
  if (firstError) {
    up->log("Mac helper stopped: " + firstError->description());
    fail(*firstError);
    return;
  }
  MoverView v = view();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - started_).count();
  up->log("Mac helper finished: " + std::to_string(v.done) + " items, " + std::to_string(v.bytesSent) + " bytes in " +
          std::to_string(secs) + " s, " + std::to_string(v.problems.size()) + " could not be read");
  {
    std::lock_guard lock(mu_);
    v_.stage = Stage::done;
    changed();
  }
  findFreeable();
  bool autoFree;
  {
    std::lock_guard lock(mu_);
    // Freeing starts by itself only when it was chosen beforehand and findFreeable found at least
    // one file. freeAsk is cleared so the window doesn't ask as well.
    autoFree = v_.freeAfter && v_.freeCount >= 1;
    if (autoFree) v_.freeAsk = false;
  }
  if (autoFree) freeUp();
}

}  // namespace mac
