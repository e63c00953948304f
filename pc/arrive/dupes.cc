#include "pc/arrive/dupes.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <system_error>

#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/walk.h"
#include "pc/app.h"

namespace {

constexpr const char* kDupFolder = "Duplicates";
constexpr const char* kOldFolder = "Haverly";
constexpr int kDropRounds = 8;  // copies that vanish while they are compared; then the file stays

bool endsWith(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Calls onFile for every entry below dir that is not a folder, in the order of a depth-first
// walk with names in lexical order; enter decides whether a folder is walked into. Entries that
// cannot be read are passed over and the walk goes on. Linked folders are not walked into: the
// tree could loop, or reach outside the save place.
void walkFiles(const fs::path& dir, const std::function<bool(const fs::path&, bool top)>& enter,
               const std::function<void(const fs::directory_entry&)>& onFile) {
  walkTree(dir, [&](const WalkEntry& w) {
    if (fs::is_directory(w.status)) return enter(w.entry.path(), w.depth == 0);
    onFile(w.entry);
    return false;
  });
}

struct FileStat {
  int64_t size = 0;
  int64_t mtimeNs = 0;
};

std::optional<FileStat> statFile(const fs::path& p) {
  std::error_code ec;
  if (!fs::is_regular_file(fs::status(p, ec)) || ec) return std::nullopt;
  auto size = fs::file_size(p, ec);
  if (ec) return std::nullopt;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::file_clock::to_sys(t);
  return FileStat{static_cast<int64_t>(size),
                  std::chrono::duration_cast<std::chrono::nanoseconds>(sys.time_since_epoch()).count()};
}

std::string sha256File(const fs::path& path) { return sha256FileHex(path).value_or(""); }

// Lower case for the letters of the scripts people name files in (Latin, Greek, Cyrillic); the
// same mapping is applied to both sides of every comparison, so anything else is left as it is.
char32_t lowerRune(char32_t c) {
  if (c < 0x80) return c >= 'A' && c <= 'Z' ? c + 32 : c;
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return c + 32;
  if (c >= 0x100 && c <= 0x17F) {
    if (c == 0x130) return 'i';
    if (c == 0x178) return 0xFF;
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return c % 2 ? c + 1 : c;
    return c % 2 ? c : c + 1;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c == 0x386) return 0x3AC;
  if (c >= 0x388 && c <= 0x38A) return c + 37;
  if (c == 0x38C) return 0x3CC;
  if (c == 0x38E || c == 0x38F) return c + 63;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if ((c >= 0x460 && c <= 0x481) || (c >= 0x48A && c <= 0x4BF)) return c % 2 ? c : c + 1;
  return c;
}

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    bool ok = len > 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (!ok || len == 4) {  // not a letter this maps (or not UTF-8): kept byte for byte
      size_t n = ok ? len : 1;
      out.append(s.substr(i, n));
      i += n;
      continue;
    }
    char32_t c = len == 1 ? b : len == 2 ? b & 0x1F : b & 0x0F;
    for (size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    char32_t l = lowerRune(c);
    if (l < 0x80) {
      out.push_back(static_cast<char>(l));
    } else if (l < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (l >> 6)));
      out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xE0 | (l >> 12)));
      out.push_back(static_cast<char>(0x80 | ((l >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (l & 0x3F)));
    }
    i += len;
  }
  return out;
}

}  // namespace

std::string haveKey(std::string_view name, int64_t size) { return lowerText(name) + "|" + std::to_string(size); }

namespace {

// The names and sizes of every file in the save place and in the earlier product's folder.
std::unordered_set<std::string> readHaveSet(const fs::path& root) {
  std::unordered_set<std::string> have;
  auto enterAll = [](const fs::path&, bool) { return true; };
  auto add = [&](const fs::directory_entry& e) {
    std::string base = toUtf8(e.path().filename());
    if (endsWith(base, ".partial")) return;
    std::error_code ec;
    if (e.is_directory(ec) || ec) return;
    auto n = fs::file_size(e.path(), ec);
    if (ec) return;
    have.insert(haveKey(base, static_cast<int64_t>(n)));
  };
  walkFiles(root, enterAll, add);
  // The folder the earlier product saved into, beside the save place.
  walkFiles(root.parent_path() / kOldFolder, enterAll, add);
  return have;
}

}  // namespace

bool alreadyHave(App& app, const std::string& name, int64_t size) {
  auto& have = app.state.haveSet;
  if (!have) have = readHaveSet(app.places.get()->root);
  return have->contains(haveKey(name, size));
}

void prepareHaveSet(App& app) {
  fs::path root;
  int64_t savedBefore = 0;
  {
    std::lock_guard lock(app.state.mu);
    if (app.state.haveSet) return;
    root = app.places.get()->root;
    savedBefore = app.state.files;
  }
  auto have = readHaveSet(root);
  std::lock_guard lock(app.state.mu);
  State& s = app.state;
  if (s.haveSet || app.places.get()->root != root) return;
  // Files saved while the folders were read may have been passed by already: the recent list
  // holds them, newest first.
  int64_t since = s.files - savedBefore;
  for (auto it = s.recent.begin(); it != s.recent.end() && since-- > 0; ++it) have.insert(haveKey(it->Name, it->Size));
  s.haveSet = std::move(have);
}

void DupeIndex::catchUp() {
  uint64_t r = resets_.load(std::memory_order_acquire);
  if (r == seenResets_) return;
  sizes_.reset();
  hashes_.clear();
  seenResets_ = r;
}

void DupeIndex::resetIndex() { resets_.fetch_add(1, std::memory_order_acq_rel); }

void DupeIndex::buildIndex(App& app) {
  for (;;) {
    catchUp();
    if (sizes_) return;
    uint64_t began = seenResets_;
    fs::path root = app.places.get()->root;
    std::map<int64_t, std::vector<fs::path>> sizes;
    walkFiles(
        root, [](const fs::path& dir, bool top) { return !(top && dir.filename() == kDupFolder); },
        [&](const fs::directory_entry& e) {
          std::string base = toUtf8(e.path().filename());
          if (endsWith(base, ".partial") || base == kOldLogName || base == kLogName) return;
          // Only plain files: a link could stand for the very file that later arrives under its
          // target's name, which would then be deleted as a copy of itself.
          std::error_code ec;
          if (!e.is_regular_file(ec) || e.is_symlink(ec)) return;
          auto n = static_cast<int64_t>(e.file_size(ec));
          if (ec || n <= 0) return;
          sizes[n].push_back(e.path());
        });
    // A change of place during the walk makes what was found describe the old place.
    if (resets_.load(std::memory_order_acquire) != began) continue;
    sizes_ = std::move(sizes);
    return;
  }
}

void DupeIndex::addToIndex(App&, const fs::path& path, int64_t size) {
  std::lock_guard lock(mu_);
  catchUp();
  if (!sizes_ || size <= 0) return;
  auto& list = (*sizes_)[size];
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

std::vector<std::vector<fs::path>> DupeIndex::sameSizeGroups(App& app) {
  std::lock_guard lock(mu_);
  buildIndex(app);
  std::vector<std::vector<fs::path>> groups;
  for (const auto& [size, paths] : *sizes_)
    if (paths.size() > 1) groups.push_back(paths);
  return groups;
}

std::string DupeIndex::fileHash(const fs::path& path) { return hashOf(path, Cache::Trust); }

std::string DupeIndex::hashOf(const fs::path& path, Cache cache) {
  // Taken before reading, so that a change while the file is read also makes the entry stale.
  auto st = statFile(path);
  if (!st) return {};
  if (cache == Cache::Trust) {
    std::lock_guard lock(mu_);
    catchUp();
    if (auto it = hashes_.find(path); it != hashes_.end()) {
      // A file rewritten in place keeps its path; its old digest must not stand for new content.
      if (it->second.size == st->size && it->second.mtimeNs == st->mtimeNs) return it->second.hex;
    }
  }
  std::string hex = sha256File(path);  // no lock held: several arrivals hash at once
  if (hex.empty()) return {};
  std::lock_guard lock(mu_);
  catchUp();
  hashes_[path] = CachedHash{hex, st->size, st->mtimeNs};
  return hex;
}

fs::path DupeIndex::identicalElsewhere(App& app, const fs::path& path, int64_t size) {
  if (size <= 0) return {};
  std::vector<fs::path> candidates;
  {
    std::lock_guard lock(mu_);
    buildIndex(app);
    if (auto it = sizes_->find(size); it != sizes_->end()) candidates = it->second;
  }
  std::string mine;
  for (const auto& other : candidates) {
    if (other == path) continue;
    auto st = statFile(other);
    if (!st || st->size != size) continue;
    std::error_code ec;
    if (fs::equivalent(other, path, ec)) continue;  // the same file under another spelling
    if (mine.empty()) {
      // The new file is always read afresh: its path may have held another file before.
      mine = hashOf(path, Cache::Skip);
      if (mine.empty()) return {};
    }
    if (hashOf(other, Cache::Trust) == mine) return other;
  }
  return {};
}

fs::path DupeIndex::dropIfDuplicate(App& app, const fs::path& path, int64_t size) {
  // The new file joins the index before it looks for copies: of two identical arrivals checking
  // at once, each then sees the other (and one of them goes), where otherwise both could look
  // before either was added and both stay. It leaves the index again if it is deleted.
  if (size > 0) {
    std::lock_guard lock(mu_);
    buildIndex(app);
    auto& list = (*sizes_)[size];
    if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
  }
  fs::path other;
  for (int round = 0;; ++round) {
    other = identicalElsewhere(app, path, size);
    if (other.empty() || round == kDropRounds) return {};
    std::lock_guard drop(dropMu_);
    // The copy may have been deleted meanwhile, possibly as a duplicate of this very file.
    if (!statFile(other)) continue;
    std::error_code ec;
    if (!fs::remove(path, ec) || ec) return {};
    break;
  }
  {
    std::lock_guard lock(mu_);
    catchUp();
    hashes_.erase(path);
    if (sizes_)
      if (auto it = sizes_->find(size); it != sizes_->end()) std::erase(it->second, path);
  }
  fs::path root = app.places.get()->root;
  fs::path rel = other.lexically_relative(root);
  std::string relText = rel.empty() || *rel.begin() == ".." ? toUtf8(other) : toUtf8(rel);
  app.log.logLater("skipped %s: the identical photo is already here as %s", toUtf8(path.filename()), relText);
  {
    std::lock_guard lock(app.state.mu);
    app.state.skipped += 1;
    app.state.lastActivity = app.clock.now();
  }
  return other;
}

bool inDupFolder(App& app, const fs::path& path) {
  fs::path root = app.places.get()->root.lexically_normal();
  if (!root.has_filename()) root = root.parent_path();
  fs::path rel = path.lexically_normal().lexically_relative(root);
  return !rel.empty() && *rel.begin() == kDupFolder;
}
