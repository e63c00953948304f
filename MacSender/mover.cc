/*
 * Drives the sender's early steps: it connects to a receiver, lists a folder or the Photos
 * library, and checks which items the receiver already has. Each operation takes mu_ only for
 * short spans to read or write the view, items and uploader. Listing, pinging and checking run
 * with the lock released, so the window's view() calls can go on meanwhile. Every change to v_
 * ends with changed(), which raises version. The usual order is prepare (or connect), then choose
 * or choosePhotos, each ending in check; tryAgain resumes from whichever step is still missing.
 */
#include "MacSender/mover.h"

#include <algorithm>

#include "common/fsutil.h"

namespace mac {

namespace fs = std::filesystem;

std::string stageName(Stage s) {
  // The names follow the enumerators of Stage in declaration order, because the cast below uses
  // the enumerator's value as the index.
  static const char* names[] = {"start", "choose", "asking", "counting", "ready", "sending", "done", "failed"};
  return names[static_cast<int>(s)];
}

Mover::Mover(MacPlatform& platform, std::shared_ptr<http::HttpClient> client, Clock& clock, bool ticker)
    : platform_(platform), photos_(platform.photos()), client_(std::move(client)), clock_(clock), ticker_(ticker) {
  // An address found without typing wins over the saved one and marks the view as autoFilled; with
  // neither, the field starts empty.
  if (auto found = platform_.foundAddress()) {
    v_.address = *found;
    v_.autoFilled = true;
  } else {
    v_.address = platform_.loadAddress().value_or("");
  }
  // Read once here, so the view reports whether a Photos library exists before any photos
  // operation runs.
  v_.photosAvailable = photos_ && photos_->available();
  started_ = clock_.now();
}

Mover::~Mover() = default;

// Callers must hold mu_; the window can compare version to tell whether anything it shows has
// moved.
void Mover::changed() { v_.version++; }

MoverView Mover::view() const {
  // Returns a copy, so the caller can read it after the lock is gone while operations keep
  // changing v_.
  std::lock_guard lock(mu_);
  return v_;
}

std::vector<Item> Mover::items() const {
  std::lock_guard lock(mu_);
  return items_;
}

std::set<std::string> Mover::confirmed() const {
  std::lock_guard lock(mu_);
  return confirmed_;
}

std::shared_ptr<Uploader> Mover::uploader() const {
  std::lock_guard lock(mu_);
  return up_;
}

void Mover::fail(const SendError& e) {
  std::lock_guard lock(mu_);
  v_.message = e.description();
  v_.stage = Stage::failed;
  changed();
}

void Mover::setAddress(std::string a) {
  std::lock_guard lock(mu_);
  v_.address = std::move(a);
  changed();
}
void Mover::setStage(Stage s) {
  std::lock_guard lock(mu_);
  v_.stage = s;
  changed();
}
void Mover::setMediaOnly(bool v) {
  std::lock_guard lock(mu_);
  v_.mediaOnly = v;
  changed();
}
void Mover::setFreeAfter(bool v) {
  std::lock_guard lock(mu_);
  v_.freeAfter = v;
  changed();
}
void Mover::setFreeAsk(bool v) {
  std::lock_guard lock(mu_);
  v_.freeAsk = v;
  changed();
}
void Mover::setBusy(bool v) {
  std::lock_guard lock(mu_);
  v_.busy = v;
  changed();
}

// The address is saved before connecting, so it is kept even when the connection then fails.
void Mover::prepare() {
  std::string address = view().address;
  platform_.saveAddress(address);
  connect();
}

void Mover::connect() {
  std::string address;
  {
    std::lock_guard lock(mu_);
    v_.message.clear();
    address = v_.address;
    changed();
  }
  // Built and pinged outside the lock, so a slow or dead receiver does not block view().
  auto up = Uploader::make(address, client_, clock_);
  if (!up) return fail(up.error());
  {
    std::lock_guard lock(mu_);
    // Stored before the ping: if the ping then fails, tryAgain finds an uploader and does not
    // reconnect.
    up_ = *up;
  }
  auto pong = (*up)->ping();
  if (!pong) return fail(pong.error());
  std::lock_guard lock(mu_);
  v_.computer = pong->computer;
  v_.root = pong->root;
  v_.stage = Stage::choose;
  changed();
}

void Mover::choose(const fs::path& folder) {
  bool mediaOnly;
  // A folder given with a trailing separator has an empty filename, so its parent's name is used:
  // "/x/Docs/" gives "Docs".
  std::string what, name = toUtf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename());
  {
    std::lock_guard lock(mu_);
    mediaOnly = v_.mediaOnly;
    what = v_.what = mediaOnly ? "photos and videos" : "files";
    v_.destName = name;
    v_.stage = Stage::counting;
    v_.message.clear();
    changed();
  }
  // Walks the disk outside the lock; the stage already shows counting.
  auto found = folderItems(folder, mediaOnly);
  {
    std::lock_guard lock(mu_);
    items_ = std::move(found);
    // An empty listing returns to choose with a message and never reaches check, so the receiver
    // is not asked about nothing.
    if (items_.empty()) {
      v_.message = "No " + what + " found in " + name + ".";
      if (mediaOnly) v_.message += " Untick \"Only photos and videos\" to move every file.";
      v_.stage = Stage::choose;
      changed();
      return;
    }
  }
  check();
}

void Mover::choosePhotos() {
  {
    std::lock_guard lock(mu_);
    v_.what = "photos and videos";
    v_.destName = "Photos Library";
    v_.stage = Stage::asking;
    v_.message.clear();
    changed();
  }
  // A missing library, no library at all and refused access all land in failed with the same
  // permission message.
  if (!photos_ || !photos_->available() || !photos_->askAccess()) {
    std::lock_guard lock(mu_);
    v_.stage = Stage::failed;
    v_.message =
        "Pelorin needs permission to read your photos. Open System Preferences > Security & Privacy > Privacy > "
        "Photos, tick Pelorin, then click Try again.";
    changed();
    return;
  }
  {
    std::lock_guard lock(mu_);
    v_.stage = Stage::counting;
    changed();
  }
  auto found = libraryItems(photos_->assets());
  {
    std::lock_guard lock(mu_);
    items_ = std::move(found);
  }
  check();
}

void Mover::check() {
  auto up = uploader();
  // Without a connection there is nothing to ask, and the stage stays as it is.
  if (!up) return;
  std::vector<CheckEntry> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : items_) entries.push_back({it.rel, it.size, std::nullopt});
  }
  // The answer holds the indexes of entries the receiver already has, as the use of contains(i)
  // and size() below shows.
  auto have = up->alreadyThere(entries);
  if (!have) return fail(have.error());
  bool allThere;
  {
    std::lock_guard lock(mu_);
    todo_.clear();
    for (size_t i = 0; i < items_.size(); i++) {
      // confirmed_ is never cleared here, so confirmations from earlier checks add up across
      // tries.
      if (have->contains(i))
        confirmed_.insert(items_[i].rel);
      else
        todo_.push_back(items_[i]);
    }
    v_.total = static_cast<int>(items_.size());
    v_.already = static_cast<int>(have->size());
    v_.todo = static_cast<int>(todo_.size());
    v_.bytesTotal = 0;
    // A size of -1 (not reported) counts as 0 bytes rather than lowering the total.
    for (const auto& it : todo_) v_.bytesTotal += std::max<int64_t>(it.size, 0);
    allThere = todo_.empty();
    if (allThere) {
      v_.done = 0;
      v_.problems.clear();
      v_.stage = Stage::done;
    } else {
      v_.stage = Stage::ready;
    }
    changed();
  }
  // Run after the lock is released, since the freeing step works on its own.
  if (allThere) findFreeable();
}

void Mover::tryAgain() {
  bool noUp, noItems;
  {
    std::lock_guard lock(mu_);
    noUp = !up_;
    noItems = items_.empty();
  }
  if (noUp) return prepare();
  if (noItems) return setStage(Stage::choose);
  setStage(Stage::counting);
  check();
  MoverView v = view();
  if (v.stage == Stage::ready && v.todo > 0) send();
}

}  // namespace mac
