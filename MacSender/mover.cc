#include "MacSender/mover.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <stop_token>
#include <thread>


#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/walk.h"

namespace mac {

namespace fs = std::filesystem;

std::string stageName(Stage s) {
  static const char* names[] = {"start", "choose", "asking", "counting", "ready", "sending", "done", "failed"};
  return names[static_cast<int>(s)];
}

bool isMedia(const fs::path& p) {
  static const std::set<std::string> media = {
      "jpg", "jpeg", "png", "heic", "heif", "gif", "webp", "tif", "tiff", "bmp", "avif", "jxl",
      "dng", "raw", "cr2", "cr3", "crw", "nef", "nrw", "arw", "srf", "sr2", "orf", "rw2",
      "raf", "srw", "pef", "x3f", "3fr", "erf", "kdc", "mos", "mrw", "mov", "mp4", "m4v",
      "avi", "mkv", "mts", "m2ts", "3gp", "3g2", "wmv", "mpg", "mpeg", "vob", "webm", "dv"};
  std::string ext = toUtf8(p.extension());
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return media.contains(ext);
}

namespace {

// Folders the Mac shows as one document; their insides are never sent one by one.
bool isPackage(const fs::path& dir) {
  static const std::set<std::string> kinds = {
      "app", "bundle", "framework", "plugin", "kext", "pkg", "mpkg", "photoslibrary", "photolibrary",
      "migratedphotolibrary", "aplibrary", "imovielibrary", "fcpbundle", "tvlibrary", "musiclibrary",
      "theater", "logicx", "band", "rtfd", "pages", "numbers", "key", "xcodeproj", "xcworkspace",
      "playground", "scptd", "wdgt", "prefpane", "saver", "qlgenerator", "mdimporter", "lpdf"};
  std::string ext = toUtf8(dir.extension());
  if (ext.empty()) return false;
  ext.erase(0, 1);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return kinds.contains(ext);
}

void walk(const fs::path& dir, const std::string& relPrefix, bool mediaOnly, std::vector<Item>& out) {
  walkTree(
      dir,
      [&](const WalkEntry& w) {
        const auto& e = w.entry;
        std::string_view name = w.name;
        if (name.starts_with(".")) return false;  // hidden
        if (fs::is_directory(w.status)) return !isPackage(e.path());
        if (!fs::is_regular_file(w.status)) return false;  // links, devices, sockets
        if (name == "Icon\r" || name.starts_with("._")) return false;
        if (mediaOnly && !isMedia(e.path())) return false;
        Item item;
        item.rel = relPrefix + std::string(w.parentRel) + std::string(name);
        std::error_code sec;
        auto size = e.file_size(sec);
        item.size = sec ? -1 : static_cast<int64_t>(size);
        if (auto m = fileMtimeUnix(e.path())) item.date = TimePoint(std::chrono::seconds(*m));
        item.source = e.path();
        out.push_back(std::move(item));
        return false;
      },
      WalkOrder::Path);
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string format(const char* fmt, double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

}  // namespace

std::vector<Item> folderItems(const fs::path& folder, bool mediaOnly) {
  std::vector<Item> out;
  walk(folder, toUtf8(folder.filename().empty() ? folder.parent_path().filename() : folder.filename()) + "/",
       mediaOnly, out);
  return out;
}

bool isSentType(int type) {
  return type == kPhoto || type == kVideo || type == kAudio || type == kAlternatePhoto || type == kPairedVideo;
}

std::vector<Item> libraryItems(const std::vector<PhotoAsset>& assets) {
  std::vector<Item> out;
  std::set<std::string> used;
  for (const auto& asset : assets) {
    std::optional<TimePoint> date = asset.created ? asset.created : asset.modified;
    std::string folder = "Photos Library/No date";
    if (date) {
      LocalTime t = localTime(*date);
      char buf[64];
      std::snprintf(buf, sizeof buf, "Photos Library/%04d/%02d", t.year, t.month);
      folder = buf;
    }
    for (const auto& res : asset.resources) {
      if (!isSentType(res.type)) continue;
      std::string name = folder + "/" + res.originalFilename;
      if (used.contains(lower(name))) {
        std::string file = res.originalFilename;
        auto dot = file.rfind('.');
        std::string stem = dot == std::string::npos ? file : file.substr(0, dot);
        std::string ext = dot == std::string::npos ? "" : file.substr(dot);
        for (int n = 2;; n++) {
          name = folder + "/" + stem + " (" + std::to_string(n) + ")" + ext;
          if (!used.contains(lower(name))) break;
        }
      }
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

std::optional<std::string> sha256File(const fs::path& p) {
  auto h = sha256FileHex(p);
  if (!h) return std::nullopt;
  return *h;
}

SendResult<void> sendItem(const Item& item, const Uploader& up, PhotoLibrary* photos, const SentFn& sent,
                          std::string* hash) {
  // A file on disk is hashed when it may be freed, as it is then; only an export, which is
  // gone after its upload, is hashed here.
  if (const auto* path = std::get_if<fs::path>(&item.source)) return up.send(*path, item.rel, item.date, sent);
  const auto& res = std::get<PhotoResource>(item.source);
  if (!photos) return std::unexpected(SendError::read(item.rel + " (no Photos library)"));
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
  if (hash) *hash = sha256File(temp).value_or("");
  return up.send(temp, item.rel, item.date, sent);
}

std::string gb(int64_t bytes) {
  if (bytes < 1'000'000'000) return format("%.0f MB", static_cast<double>(bytes) / 1e6);
  return format("%.1f GB", static_cast<double>(bytes) / 1e9);
}

std::string speedText(double rate) { return format("%.1f MB/s", rate / 1048576.0); }

std::string leftText(double t) {
  if (t < 60) return "under a minute left";
  if (t < 3600) return "about " + std::to_string(static_cast<int64_t>(t / 60)) + " min left";
  int64_t s = static_cast<int64_t>(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "about %lld h %02lld min left", static_cast<long long>(s / 3600),
                static_cast<long long>((s % 3600) / 60));
  return buf;
}

Mover::Mover(MoverEnv env) : env_(std::move(env)) {
  if (env_.found) {
    v_.address = *env_.found;
    v_.autoFilled = true;
  } else if (env_.loadAddress) {
    v_.address = env_.loadAddress().value_or("");
  }
  v_.photosAvailable = env_.photos && env_.photos->available();
  started_ = env_.clock->now();
}

Mover::~Mover() = default;

void Mover::changed() { v_.version++; }

MoverView Mover::view() const {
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

void Mover::prepare() {
  std::string address = view().address;
  if (env_.saveAddress) env_.saveAddress(address);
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
  auto up = Uploader::make(address, env_.client, *env_.clock);
  if (!up) return fail(up.error());
  {
    std::lock_guard lock(mu_);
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
  auto found = folderItems(folder, mediaOnly);
  {
    std::lock_guard lock(mu_);
    items_ = std::move(found);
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
  if (!env_.photos || !env_.photos->available() || !env_.photos->askAccess()) {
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
  auto found = libraryItems(env_.photos->assets());
  {
    std::lock_guard lock(mu_);
    items_ = std::move(found);
  }
  check();
}

void Mover::check() {
  auto up = uploader();
  if (!up) return;
  std::vector<CheckEntry> entries;
  {
    std::lock_guard lock(mu_);
    for (const auto& it : items_) entries.push_back({it.rel, it.size, std::nullopt});
  }
  auto have = up->alreadyThere(entries);
  if (!have) return fail(have.error());
  bool allThere;
  {
    std::lock_guard lock(mu_);
    todo_.clear();
    for (size_t i = 0; i < items_.size(); i++) {
      if (have->contains(i))
        confirmed_.insert(items_[i].rel);
      else
        todo_.push_back(items_[i]);
    }
    v_.total = static_cast<int>(items_.size());
    v_.already = static_cast<int>(have->size());
    v_.todo = static_cast<int>(todo_.size());
    v_.bytesTotal = 0;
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
  if (allThere) findFreeable();
}

std::optional<std::pair<std::string, std::string>> speedFigures(double elapsed, int64_t sent, int64_t total) {
  if (elapsed <= 1 || sent < 1) return std::nullopt;
  double rate = static_cast<double>(sent) / elapsed;
  int64_t remaining = total - sent;
  if (remaining < 1) remaining = 0;
  return std::pair(speedText(rate), leftText(static_cast<double>(remaining) / rate));
}

void Mover::drawSpeed() {
  std::lock_guard lock(mu_);
  double elapsed = std::chrono::duration<double>(env_.clock->now() - started_).count();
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
    started_ = env_.clock->now();
    todo = todo_;
    bytesTotal = v_.bytesTotal;
    changed();
  }
  std::shared_ptr<void> awake;
  if (env_.stayAwake) awake = env_.stayAwake("Moving photos to the new computer");
  up->log("Mac helper: sending " + std::to_string(todo.size()) + " items, " + std::to_string(bytesTotal) + " bytes");

  std::jthread ticker;
  if (env_.ticker) {
    ticker = std::jthread([this](std::stop_token st) {
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      while (!cv.wait_for(lock, st, std::chrono::seconds(1), [] { return false; })) {
        if (st.stop_requested()) return;
        drawSpeed();
      }
    });
  }

  Counter counter;
  std::mutex logMu;
  TimePoint logLast = env_.clock->now();  // guarded by logMu
  std::atomic<bool> stop{false};
  std::mutex errMu;
  std::optional<SendError> firstError;  // guarded by errMu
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
      auto r = sendItem(item, *up, env_.photos,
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
      if (!r && r.error().kind != SendError::Kind::read) {
        std::lock_guard lock(errMu);
        if (!firstError) firstError = r.error();
        stop = true;
        return;
      }
      std::lock_guard lock(logMu);
      TimePoint now = env_.clock->now();
      if (now - logLast >= std::chrono::seconds(30)) {
        logLast = now;
        up->log("Mac helper progress: " + std::to_string(done) + " of " + std::to_string(todo.size()) + ", " +
                std::to_string(sent / 1048576) + " of " + std::to_string(bytesTotal / 1048576) + " MB, " + speed);
      }
    }
  };
  {
    std::vector<std::jthread> workers;
    for (int i = 0; i < 4; i++) workers.emplace_back(worker);
  }
  if (ticker.joinable()) {
    ticker.request_stop();
    ticker.join();
  }

  if (firstError) {
    up->log("Mac helper stopped: " + firstError->description());
    fail(*firstError);
    return;
  }
  MoverView v = view();
  int64_t secs = std::chrono::duration_cast<std::chrono::seconds>(env_.clock->now() - started_).count();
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
    autoFree = v_.freeAfter && v_.freeCount >= 1;
    if (autoFree) v_.freeAsk = false;
  }
  if (autoFree) freeUp();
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

void Mover::findFreeable() {
  std::shared_ptr<Uploader> up;
  std::vector<Item> candidates;
  std::map<std::string, std::string> known;
  std::set<std::string> unconfirmedAssets;  // assets with an item never confirmed (a failed export)
  {
    std::lock_guard lock(mu_);
    v_.freeBytes = 0;
    v_.freeCount = 0;
    v_.freeKept = 0;
    freeAssets_.clear();
    freeFiles_.clear();
    v_.freeMsg.clear();
    v_.freeAsk = false;
    changed();
    up = up_;
    if (!up) return;
    for (const auto& it : items_) {
      if (confirmed_.contains(it.rel))
        candidates.push_back(it);
      else if (const auto* res = std::get_if<PhotoResource>(&it.source))
        unconfirmedAssets.insert(res->assetId);
    }
    known = sentHash_;
  }
  if (candidates.empty()) return;

  // The fresh check asks by content: a file is freed only when the receiver holds these bytes,
  // not merely a file of the same name and size. A file on disk is hashed as it is now; a photo
  // by the export that was sent, or by a new export when it was already there before this run.
  std::vector<CheckEntry> entries;
  for (const auto& it : candidates) {
    std::optional<std::string> h;
    if (const auto* path = std::get_if<fs::path>(&it.source)) {
      h = sha256File(*path);
    } else if (auto k = known.find(it.rel); k != known.end()) {
      h = k->second;
    } else if (env_.photos) {
      fs::path temp = env_.photos->tempDir() / fromUtf8(hexLower(randomBytes(16)) + "-hash");
      if (env_.photos->exportResource(std::get<PhotoResource>(it.source), temp)) h = sha256File(temp);
      std::error_code ec;
      fs::remove(temp, ec);
    }
    // Without a hash the entry asks for something no file can have, so it is kept.
    entries.push_back({it.rel, it.size, h.value_or(std::string(64, 'x'))});
  }
  auto have = up->alreadyThere(entries);
  if (!have) return;

  std::vector<std::string> assets;
  std::vector<std::pair<fs::path, int64_t>> files;
  int64_t bytes = 0, assetBytes = 0;
  int kept = 0;
  std::map<std::string, std::pair<bool, int64_t>> byAsset;  // id -> (all sure, bytes)
  std::vector<std::string> assetOrder;
  for (size_t i = 0; i < candidates.size(); i++) {
    const Item& it = candidates[i];
    bool sure = have->contains(i);
    if (!sure) kept++;
    if (const auto* res = std::get_if<PhotoResource>(&it.source)) {
      auto [pos, fresh] = byAsset.try_emplace(res->assetId, true, 0);
      if (fresh) assetOrder.push_back(res->assetId);
      pos->second.first = pos->second.first && sure;
      pos->second.second += std::max<int64_t>(it.size, 0);
    } else if (sure) {
      files.emplace_back(std::get<fs::path>(it.source), it.size);
      bytes += std::max<int64_t>(it.size, 0);
    }
  }
  for (const auto& id : assetOrder) {
    const auto& [allSure, sum] = byAsset[id];
    // A Live Photo whose video never arrived keeps its still too: deleting the asset deletes both.
    if (!allSure || unconfirmedAssets.contains(id)) continue;
    assets.push_back(id);
    bytes += sum;
    assetBytes += sum;
  }
  int count = static_cast<int>(assets.size() + files.size());
  {
    std::lock_guard lock(mu_);
    freeAssets_ = std::move(assets);
    freeFiles_ = std::move(files);
    freeAssetBytes_ = assetBytes;
    v_.freeBytes = bytes;
    v_.freeCount = count;
    v_.freeKept = kept;
    changed();
  }
  up->log("Mac helper: " + std::to_string(count) + " items (" + std::to_string(bytes) +
          " bytes) confirmed on the new computer and can be freed here");
}

void Mover::freeUp() {
  std::vector<std::string> assets;
  std::vector<std::pair<fs::path, int64_t>> files;
  int64_t assetBytes;
  std::shared_ptr<Uploader> up;
  {
    std::lock_guard lock(mu_);
    v_.freeAsk = false;
    assets = freeAssets_;
    files = freeFiles_;
    assetBytes = freeAssetBytes_;
    up = up_;
    changed();
  }
  int photosFreed = 0;
  int64_t freed = 0;
  std::string msg;
  if (!assets.empty()) {
    Result<int> r = env_.photos ? env_.photos->deleteAssets(assets) : ::fail("");
    if (r) {
      photosFreed = *r;
      freed += assetBytes;
    } else {
      std::string why = r.error().text.empty() ? "cancelled" : r.error().text;
      msg = "The photos were not deleted (" + why + "). They are still in the Photos app.";
    }
  }
  int trashed = 0;
  for (const auto& [f, size] : files) {
    if (env_.photos && env_.photos->trash(f)) {
      trashed++;
      freed += std::max<int64_t>(size, 0);
    }
  }
  if (up) up->log("Mac helper: freed " + std::to_string(photosFreed + trashed) + " items");
  if (msg.empty()) {
    std::vector<std::string> parts;
    if (!assets.empty()) parts.push_back("Photos are in Recently Deleted in the Photos app for 30 days, then gone for good");
    if (trashed >= 1) parts.push_back("files are in the Trash");
    std::string joined;
    for (size_t i = 0; i < parts.size(); i++) joined += (i ? "; " : "") + parts[i];
    if (!joined.empty()) joined[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(joined[0])));
    // Only what really left this Mac is counted: a file the Trash refused is still here.
    msg = parts.empty() ? "Nothing could be freed on this Mac. Everything is still here."
                        : "Freed about " + gb(freed) + " on this Mac. " + joined + ".";
  }
  std::lock_guard lock(mu_);
  v_.freeMsg = msg;
  v_.freeCount = 0;
  v_.freeBytes = 0;
  freeAssets_.clear();
  freeFiles_.clear();
  freeAssetBytes_ = 0;
  changed();
}

}  // namespace mac
