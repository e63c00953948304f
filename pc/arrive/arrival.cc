#include "pc/arrive/arrival.h"

#include <climits>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <variant>
#include <vector>

#include "common/fsutil.h"
#include "pc/app.h"
#include "pc/arrive/dupes.h"
#include "pc/arrive/names.h"

using namespace std::chrono_literals;

namespace {

// Buffers for bytes on their way to disk, one per body being read. A buffer is written out each
// time it fills, while what was just received is still in the processor's cache: with buffers the
// size of a whole piece, the copy into the file took several times longer. A few spare ones are
// kept so that a steady stream of pieces does not map and fault in fresh memory for each one.
constexpr size_t kPieceBuffer = 256 << 10;
constexpr size_t kSpareBuffers = 6;  // as many as one phone keeps in flight

class PieceBuffer {
 public:
  PieceBuffer() {
    {
      std::lock_guard lock(mu_);
      if (!spare_.empty()) {
        buf_ = std::move(spare_.back());
        spare_.pop_back();
      }
    }
    if (!buf_) buf_ = std::make_unique_for_overwrite<char[]>(kPieceBuffer);
  }
  ~PieceBuffer() {
    std::lock_guard lock(mu_);
    if (spare_.size() < kSpareBuffers) spare_.push_back(std::move(buf_));
  }
  PieceBuffer(const PieceBuffer&) = delete;
  char* data() { return buf_.get(); }

 private:
  std::unique_ptr<char[]> buf_;
  static inline std::mutex mu_;  // guards spare_
  static inline std::vector<std::unique_ptr<char[]>> spare_;
};

std::string clockText(TimePoint t) {
  LocalTime l = localTime(t);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", l.hour, l.minute, l.second);
  return buf;
}

// The path relative to the save place with "/" separators, or the base name when there is none.
std::string relToPlace(App& app, const fs::path& path) {
  fs::path rel = path.lexically_relative(app.places.get()->root);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") return toUtf8(path.filename());
  std::string text = toUtf8(rel);
  for (auto& c : text)
    if (c == '\\') c = '/';
  return text;
}

}  // namespace

std::optional<int64_t> parseInt64(std::string_view s) {
  size_t i = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    if (v > (INT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return negative ? -v : v;
}

fs::path partialPath(const fs::path& final) {
  fs::path tmp = final;
  tmp += ".partial";
  return tmp;
}

std::optional<std::string> holdName(App& app, const fs::path& folder, const std::string& name,
                                    const DecideFn& decide, const MakeFn& make) {
  bool named = !folder.empty();
  for (int twin = 1;; ++twin) {
    // The drive is asked before the state lock is taken: every status poll waits on that lock,
    // and a busy drive must not hold them up. Under it only the upload table decides.
    fs::path candidate;
    if (named) candidate = freeOnDisk(folder, name, twin);
    std::lock_guard lock(app.state.mu);
    State& st = app.state;
    TimePoint now = app.clock.now();
    if (decide && decide(now) == Go::Stop) return std::nullopt;
    // Held by an upload still arriving, or by a start making its file: the next twin then.
    if (named && reservedName(app, candidate)) continue;
    bool newBurst = st.uploads.empty() && (!isSet(st.lastActivity) || now - st.lastActivity > 5s);
    auto [id, record] = make(candidate, now);
    st.uploads.emplace(id, std::move(record));
    if (newBurst) {
      st.speedCounter = 0;
      ++st.burst;
    }
    return id;
  }
}

void letGo(App& app, const std::string& id) {
  std::lock_guard lock(app.state.mu);
  app.state.uploads.erase(id);
}

Result<std::unique_ptr<File>> openPartial(const fs::path& tmp) {
  return File::open(tmp, File::Mode::ReadWriteTruncate);
}

Result<void> claimSpace(File& file, const fs::path& tmp, int64_t size) {
  if (size <= 0) return {};
  auto claimed = file.setLength(size);
  if (!claimed) {
    (void)file.close();
    std::error_code ec;
    fs::remove(tmp, ec);
  }
  return claimed;
}

Result<void> writeAt(File& file, const char* data, size_t n, int64_t offset) {
  if (auto w = file.pwriteAll(data, n, offset); !w) return w;
  file.startWriteback(offset, static_cast<int64_t>(n));
  return {};
}

ReadFn bodyReader(http::Request& req) {
  return [&req](char* buf, size_t n) { return req.readSome(buf, n); };
}

Copied copyBody(const ReadFn& read, File* file, int64_t offset, int64_t limit) {
  PieceBuffer buf;
  Copied c;
  bool ended = false;
  while (c.bytes < limit && !ended) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - c.bytes, static_cast<int64_t>(kPieceBuffer)));
    size_t have = 0;
    while (have < want) {
      auto n = read(buf.data() + have, want - have);
      if (!n) {
        c.readError = n.error();
        return c;
      }
      if (*n == 0) {
        ended = true;
        break;
      }
      have += *n;
    }
    if (file && have > 0)
      if (auto w = writeAt(*file, buf.data(), have, offset + c.bytes); !w) {
        c.writeError = w.error();
        return c;
      }
    c.bytes += static_cast<int64_t>(have);
  }
  return c;
}

Result<Committed> commitArrival(App& app, const std::string& id, HeldFile held, const Landing& l) {
  std::error_code ec;
  File& file = std::visit([](auto& f) -> File& { return *f; }, held);
  // "saved" is a promise that the file survives a power cut (a sender frees its copy on it): the
  // content and times reach the drive no later than the file's name, and the name before "saved".
  if (l.modified > 0) (void)file.setTimesMs(l.modified);
  Result<void> done = file.syncForRename();
  // Held alone, the file is closed here and a failing close counts; shared, its last holder
  // (a piece sent twice may still be writing the same bytes) closes it.
  if (done && std::holds_alternative<std::unique_ptr<File>>(held)) done = file.close();
  held = {};
  if (!done) {
    fs::remove(l.tmp, ec);
    letGo(app, id);
    return std::unexpected(done.error());
  }

  fs::path final = l.final;
  for (int attempt = 0;; ++attempt) {
    bool exists = false;
    auto moved = renameNoReplace(l.tmp, final, &exists);
    if (moved) break;
    if (!exists || attempt >= 100) {
      letGo(app, id);
      return std::unexpected(moved.error());
    }
    // Never replace a file that appeared under the held name meanwhile: the next free twin holds.
    std::lock_guard lock(app.state.mu);
    final = uniquePath(app, final.parent_path(), l.twinsOf);
    if (auto it = app.state.uploads.find(id); it != app.state.uploads.end()) it->second.final = final;
  }
  letGo(app, id);
  if (auto synced = syncFolder(final.parent_path()); !synced) return std::unexpected(synced.error());

  if (!l.asked.empty()) {
    std::lock_guard lock(app.state.mu);
    if (app.state.haveSet) app.state.haveSet->insert(haveKey(l.asked, l.size));
  }
  if (!app.index.dropIfDuplicate(app, final, l.size).empty()) return Committed{final, true};
  app.index.addToIndex(app, final, l.size);
  saved(app, final, l.size);
  return Committed{final, false};
}

void saved(App& app, const fs::path& final, int64_t size) {
  std::string base = toUtf8(final.filename());
  std::string rel = relToPlace(app, final);
  {
    std::lock_guard lock(app.state.mu);
    State& s = app.state;
    if (s.haveSet) s.haveSet->insert(haveKey(base, size));
    s.files += 1;
    s.bytes += size;
    TimePoint now = app.clock.now();
    s.lastActivity = now;
    s.recent.push_front(doneFile{base, rel, size, clockText(now)});
    while (s.recent.size() > 200) s.recent.pop_back();
  }
  app.log.logLater("saved %s (%d bytes)", toUtf8(fromUtf8(rel).make_preferred()), size);
}
