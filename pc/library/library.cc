/*
 * Lists the photos and videos under the current place's root for the viewer and serves their
 * thumbnails. listLibrary walks the folder, classifies each name through kindOf, marks files under
 * Duplicates and RAW pairs, and sorts newest first; libraryJson then writes the result by hand.
 * thumbHandler caches each thumbnail under a name hashed from path, size, time and pixel size. On
 * a cache miss it asks ThumbHelper, which keeps one helper process and talks to it one line per
 * request under its own lock; startHelperProcess brings such a helper up and waits for it to
 * report READY.
 */
#include "pc/library/library.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <unordered_map>

#include "common/base64.h"
#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/reply.h"
#include "common/utf8.h"
#include "pc/app.h"
#include "pc/arrive/names.h"

namespace {

constexpr const char* kDupFolder = "Duplicates";

std::string lowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

bool oneOf(std::string_view ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Appends s as a JSON string; bytes that are not UTF-8 become U+FFFD.
void jsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out.push_back('\\');
        out.push_back(static_cast<char>(c));
      } else if (c < 0x20) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out.push_back(static_cast<char>(c));
      }
      ++i;
      continue;
    }
    appendUtf8(out, nextCodePoint(s, i));
  }
  out.push_back('"');
}

}  // namespace

namespace {

char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; }

// Whether needle (lower case) occurs in s, ignoring ASCII case.
bool containsNoCase(std::string_view s, std::string_view needle) {
  if (needle.size() > s.size()) return false;
  for (size_t i = 0; i + needle.size() <= s.size(); ++i) {
    size_t k = 0;
    while (k < needle.size() && lowerChar(s[i + k]) == needle[k]) ++k;
    if (k == needle.size()) return true;
  }
  return false;
}

}  // namespace

// Called for every file of the library, so it allocates nothing.
std::string_view kindOf(std::string_view name) {
  // The extension, dot included, is copied lowered into an 8-byte buffer; a longer extension or a
  // name without a dot leaves ext empty, so only the screenshot name test can still match.
  auto dot = name.rfind('.');
  char buf[8];
  std::string_view ext;
  if (dot != std::string_view::npos && name.size() - dot <= sizeof buf) {
    size_t n = name.size() - dot;
    for (size_t i = 0; i < n; ++i) buf[i] = lowerChar(name[dot + i]);
    ext = std::string_view(buf, n);
  }
  if (oneOf(ext, {".mp4", ".mov", ".m4v", ".avi", ".mts", ".m2ts", ".3gp", ".mkv", ".webm", ".wmv"})) return "video";
  if (oneOf(ext, {".dng", ".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2", ".raf", ".orf", ".rw2",
                  ".pef", ".srw", ".x3f", ".3fr", ".iiq", ".erf", ".raw"}))
    return "raw";
  // This test comes ahead of the photo list, so Screenshot_1.jpg is a shot and a PNG is never a
  // photo.
  if (ext == ".png" || containsNoCase(name, "screenshot") || containsNoCase(name, "screen shot")) return "shot";
  if (oneOf(ext, {".jpg", ".jpeg", ".heic", ".heif", ".gif", ".webp", ".bmp", ".tif", ".tiff", ".avif"}))
    return "photo";
  return {};
}

// Dot names and names kindOf rejects are skipped in the walk; r joins folder and name with a
// slash, so 2024/May and a.jpg give 2024/May/a.jpg.
std::vector<LibItem> listLibrary(const fs::path& root) {
  std::vector<LibItem> items;
  walkMedia(
      root, [](std::string_view name) { return !name.starts_with('.') && !kindOf(name).empty(); },
      [&](const WalkedFile& f) {
        LibItem it;
        it.r.reserve(f.dir.size() + 1 + f.name.size());
        if (!f.dir.empty()) {
          it.r.append(f.dir);
          it.r.push_back('/');
        }
        it.r.append(f.name);
        it.n = f.name;
        it.s = f.size;
        // Whole seconds, rounded down also before 1970.
        it.t = f.mtimeNs >= 0 ? f.mtimeNs / 1'000'000'000 : -((-f.mtimeNs + 999'999'999) / 1'000'000'000);
        it.k = kindOf(f.name);
        // Matches the folder itself or anything below it, but not a sibling such as Duplicates2.
        it.d = f.dir == kDupFolder || f.dir.starts_with(std::string(kDupFolder) + "/");
        items.push_back(std::move(it));
      });

  // A RAW file and any other file of the same name in the same folder are a pair. The walk gives
  // each folder's files one after another, so only folders with a RAW file need a closer look.
  auto folderOf = [](const std::string& r) {
    size_t slash = r.rfind('/');
    return std::string_view(r).substr(0, slash == std::string::npos ? 0 : slash);
  };
  auto stemOf = [](const std::string& r) {
    size_t slash = r.rfind('/');
    size_t from = slash == std::string::npos ? 0 : slash + 1;
    size_t dot = r.rfind('.');
    return lowerAscii(std::string_view(r).substr(from, dot == std::string::npos || dot < from ? r.size() - from
                                                                                              : dot - from));
  };
  // Each run of items sharing a folder is one group, and only groups holding a RAW file build the
  // stem map.
  for (size_t at = 0; at < items.size();) {
    std::string_view dir = folderOf(items[at].r);
    size_t end = at + 1;
    bool raw = items[at].k == "raw";
    while (end < items.size() && folderOf(items[end].r) == dir) raw |= items[end++].k == "raw";
    if (raw) {
      std::unordered_map<std::string, std::pair<int, bool>> stems;  // files of that name, any RAW
      for (size_t i = at; i < end; ++i) {
        auto& e = stems[stemOf(items[i].r)];
        ++e.first;
        e.second |= items[i].k == "raw";
      }
      for (size_t i = at; i < end; ++i) {
        const auto& e = stems[stemOf(items[i].r)];
        // Example: IMG_1.CR2 and img_1.jpg share the stem img_1 and both get p; two JPEGs of one
        // stem, or a lone RAW, do not.
        items[i].p = e.first >= 2 && e.second;
      }
    }
    at = end;
  }

  // Newest first with ties broken by path, so repeated listings come out in the same order.
  std::sort(items.begin(), items.end(), [](const LibItem& a, const LibItem& b) {
    if (a.t != b.t) return a.t > b.t;
    return a.r < b.r;
  });
  return items;
}

// k is one of kindOf's fixed names and goes out unescaped; d and p are written only when true. The
// reserve guesses about 120 bytes per item.
std::string libraryJson(const std::vector<LibItem>& items, const std::string& root) {
  std::string out;
  out.reserve(64 + items.size() * 120);
  out += "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    if (i) out.push_back(',');
    out += "{\"r\":";
    jsonString(out, it.r);
    out += ",\"n\":";
    jsonString(out, it.n);
    out += ",\"s\":";
    out += std::to_string(it.s);
    out += ",\"t\":";
    out += std::to_string(it.t);
    out += ",\"k\":\"";
    out += it.k;
    out += '"';
    if (it.d) out += ",\"d\":true";
    if (it.p) out += ",\"p\":true";
    out.push_back('}');
  }
  out += "],\"root\":";
  jsonString(out, root);
  out += "}\n";
  return out;
}

// A change in path, size, modification time or requested size gives a new name, so an outdated
// thumbnail is not reused.
std::string thumbFileName(const fs::path& full, int64_t size, int64_t mtimeNs, int px) {
  std::string text = toUtf8(full) + "|" + std::to_string(size) + "|" + std::to_string(mtimeNs) + "|" +
                     std::to_string(px);
  return sha1Hex(text) + ".jpg";
}

// Anything but plain digits from 64 to 2048 gives 320: 100px and 4096 both give 320, while 64
// gives 64.
int thumbSize(std::string_view s) {
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 64 || v > 2048) return 320;
  return v;
}

fs::path defaultThumbCacheDir() {
  fs::path c = platform::cacheDir();
  if (c.empty()) c = fs::temp_directory_path() / "Pelorin";
  return c / "thumbs";
}

// Runs with mu_ held from make; start, when set, replaces startThumbHelper. A failed start sets
// disabled_, which nothing here clears, so later calls fail at once.
Result<void> ThumbHelper::startLocked(App& app) {
  auto started = start ? start() : startThumbHelper();
  if (!started) {
    disabled_ = true;
    app.log.logf("pictures for the photo viewer: %v", started.error());
    return std::unexpected(started.error());
  }
  child_ = std::move(*started);
  return {};
}

// Paths are base64-encoded so a | or a newline in a name cannot split the request line. OK means
// the helper wrote dst; any other answer is its error text, and dst is removed.
Result<void> ThumbHelper::make(App& app, const fs::path& src, const fs::path& dst, int px) {
  std::lock_guard lock(mu_);
  auto failed = [&](std::string text) -> Result<void> {
    std::error_code ec;
    fs::remove(dst, ec);
    return fail(std::move(text));
  };
  if (disabled_) return fail("no thumbnails on this computer");
  // Two attempts: a helper found dead or silent is replaced once, and a second loss fails the
  // request.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!child_)
      if (auto s = startLocked(app); !s) return s;
    std::string line = base64(toUtf8(src)) + "|" + base64(toUtf8(dst)) + "|" + std::to_string(px);
    Result<std::string> answer = fail("helper lost");
    if (child_->writeLine(line)) answer = child_->readLine(answerTimeout);
    if (!answer) {
      // Died, or caught in a file it cannot finish: a new helper gets the next try.
      child_->kill();
      child_->wait();
      child_.reset();
      continue;
    }
    std::string a = trimSpace(*answer);
    if (a == "OK") return {};
    return failed(a);
  }
  return failed("thumbnail helper stopped");
}

void libraryHandler(App& app, http::Request&, http::Response& res) {
  fs::path root = app.places.get()->root;
  auto items = listLibrary(root);
  res.setHeader("Content-Type", "application/json");
  res.status = 200;
  res.body = libraryJson(items, toUtf8(root));
}

void thumbHandler(App& app, http::Request& req, http::Response& res) {
  fs::path full = app.places.get()->root / cleanRel(req.query("r"));
  int px = thumbSize(req.query("s"));
  std::error_code ec;
  auto st = fs::status(full, ec);
  if (ec || !fs::is_regular_file(st)) {
    http::notFound(res);
    return;
  }
  auto size = fs::file_size(full, ec);
  if (ec) return http::notFound(res);
  auto mtime = fs::last_write_time(full, ec);
  if (ec) return http::notFound(res);
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                   .count();
  auto& th = app.thumbs;
  fs::path dir = th.cacheDir.empty() ? defaultThumbCacheDir() : th.cacheDir;
  fs::path cached = dir / thumbFileName(full, static_cast<int64_t>(size), ns, px);
  res.setHeader("Cache-Control", "max-age=86400");
  if (!fs::exists(cached, ec)) {
    (void)makeDirs(dir);
    th.gate.acquire();
    auto made = th.make(app, full, cached, px);
    th.gate.release();
    if (!made) {
      // Cleared so the 404 does not carry the day-long Cache-Control.
      res.headers.clear();
      http::notFound(res);
      return;
    }
  }
  res.setHeader("Content-Type", "image/jpeg");
  http::serveFile(req, res, cached);
}

// A given script is sent line by line and ended with an empty line, and a failed write stops the
// sending. Lines before READY are skipped.
Result<std::unique_ptr<platform::Child>> startHelperProcess(const platform::Child::Options& options,
                                                            std::string_view script) {
  auto child = platform::Child::start(options);
  if (!child) return std::unexpected(child.error());
  auto& c = *child;
  if (!script.empty()) {
    size_t at = 0;
    while (at < script.size()) {
      size_t nl = script.find('\n', at);
      if (nl == std::string_view::npos) nl = script.size();
      if (!c->writeLine(script.substr(at, nl - at))) break;
      at = nl + 1;
    }
    (void)c->writeLine("");
  }
  for (;;) {
    // A generous limit: a first start may compile or load a lot, but a helper that never gets
    // ready must not hold every thumbnail request forever.
    auto line = c->readLine(std::chrono::seconds(60));
    // Each line has its own 60 seconds, so output other than READY restarts the wait; end of
    // output or a timeout gives up.
    if (!line) break;
    if (trimSpace(*line) == "READY") return std::move(*child);
  }
  c->kill();
  c->wait();
  return fail("thumbnail helper did not start");
}
