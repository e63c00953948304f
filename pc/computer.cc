/*
 * Serves the pages and endpoints a sending computer's browser uses under "/c/CODE/". A six-digit
 * short address redirects there, and every request below it first passes a gate that checks the
 * code, counts wrong tries per client address and records when each client was last seen. Behind
 * the gate, /check reports which listed files already exist in the save place (by name and size,
 * and by SHA-256 when a digest is given). /one receives a whole file in one body: it writes a
 * ".partial" file, syncs it and renames it without replacing anything. An upload record in the
 * shared state, kept under the state lock, holds the chosen final name while the bytes arrive and
 * is erased on every way out.
 */
#include "pc/computer.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <regex>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/app.h"
#include "pc/dupes.h"
#include "pc/handlers.h"
#include "pc/names.h"
#include "pc/place.h"
#include "pc/uploads.h"
#include "pc/version.h"

namespace embedded {
std::string_view computerPage();
}

using namespace std::chrono_literals;

namespace {

constexpr const char* kWrongNumber =
    "That number is not right. Look at the Pelorin window on the new computer and type the address shown there.";
constexpr const char* kExpired =
    "This address has expired. Look at the Pelorin window on the new computer and type the address shown there.";
// 256 << 10 is 262144 bytes, the size of each read when copying or draining a body.
constexpr size_t kCopyBuffer = 256 << 10;
constexpr size_t kCheckThreads = 4;
constexpr size_t kCheckSlice = 200;  // entries below which another thread is not worth starting

// Exactly six digits after the slash, with an optional trailing slash; "/123456/" is 8 characters,
// which is why shortAddress refuses longer paths before running the regex.
const std::regex kShortAddress(R"(^/(\d{6})/?$)");

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  // Moving past the inserted text keeps a replacement that itself contains `from` from being
  // matched again.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

// Reads the body and counts every arriving byte as received: the speed and the last activity
// follow a one-request upload as they follow pieces.
class countingReader {
 public:
  countingReader(App& app, http::Request& r) : app_(app), r(r) {}
  // Returns whatever readSome gave, errors included; only a positive count touches the shared
  // state, so the final zero-byte read at the end of a body leaves lastActivity alone.
  Result<size_t> read(char* buf, size_t n) {
    auto got = r.readSome(buf, n);
    if (got && *got > 0) {
      std::lock_guard lock(app_.state.mu);
      app_.state.speedCounter += static_cast<int64_t>(*got);
      app_.state.lastActivity = app_.clock.now();
    }
    return got;
  }

 private:
  App& app_;
  http::Request& r;
};

// Reads and throws away up to limit body bytes (all of them for -1).
void drain(http::Request& req, int64_t limit) {
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t left = limit;
  // A negative limit reads until the body ends or a read fails; otherwise it stops once limit
  // bytes are consumed, e.g. a limit of 300000 reads 262144 and then 37856.
  while (limit < 0 || left > 0) {
    size_t want = limit < 0 ? kCopyBuffer : static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer));
    auto n = req.readSome(buf.get(), want);
    if (!n || *n == 0) return;
    left -= static_cast<int64_t>(*n);
  }
}

// Accepts an optional sign followed by decimal digits only, at most 20 characters, with no spaces.
// The check before multiplying refuses any value above INT64_MAX. Since a negative is built as a
// positive and then negated, the range is -INT64_MAX to INT64_MAX.
std::optional<int64_t> parseInt64(const std::string& s) {
  if (s.empty() || s.size() > 20) return std::nullopt;
  size_t i = 0;
  bool negative = false;
  if (s[0] == '-' || s[0] == '+') {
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

// A file of exactly that size at path: one look-up. The error tells a missing name apart.
enum class Found { Same, Other, Missing };
Found lookUp(const fs::path& p, int64_t size) {
  std::error_code ec;
  auto n = fs::file_size(p, ec);
  // Any error other than a missing name, such as a permission error, counts as Other: the name is
  // taken but does not match.
  if (!ec) return static_cast<int64_t>(n) == size ? Found::Same : Found::Other;
  return ec == std::errc::no_such_file_or_directory ? Found::Missing : Found::Other;
}

// Only A to F are lowered and everything else is kept, so a digest sent in upper case is compared
// in lower case.
std::string lowerHex(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  return s;
}

// The file at path or one of its numbered twins (2..19, up to the first missing one) with that
// size; with a digest, only one whose content has that SHA-256 counts.
bool presentHere(App& app, const fs::path& path, int64_t size, const std::string* hash) {
  // Without a digest, the size alone decides; the hash is computed only for a name whose size
  // already matches.
  auto matches = [&](const fs::path& p) { return !hash || app.index.fileHash(p) == *hash; };
  Found f = lookUp(path, size);
  if (f == Found::Same && matches(path)) return true;
  for (int n = 2; n <= 19; ++n) {
    fs::path twin = twinPath(path, n);
    Found t = lookUp(twin, size);
    // lookUp reports Missing only when the size query found no such name; symlink_status then
    // tells a truly absent name, which ends the search with false, from an entry such as a folder,
    // which lets the search go on to the next number.
    if (t == Found::Missing) {
      // A folder or other entry without a size still counts as taken.
      std::error_code ec;
      if (!fs::exists(fs::symlink_status(twin, ec))) return false;
      continue;
    }
    if (t == Found::Same && matches(twin)) return true;
  }
  return false;
}

// One listed file: relative path p, size s (0 when absent), and an optional digest h, already
// lowered by parseCheck.
struct CheckEntry {
  std::string p;
  int64_t s = 0;
  std::optional<std::string> h;
};

// A missing or null field takes its default, but a present field of the wrong type rejects the
// whole list, as does any entry that is not an object. An unsigned size above INT64_MAX is refused
// before it is converted.
std::optional<std::pair<std::string, std::vector<CheckEntry>>> parseCheck(const std::string& body) {
  // With exceptions turned off, a failed parse gives a discarded value instead of throwing;
  // trailing text after the value is one way this happens.
  nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) {
    // One JSON value; whatever follows it is not read (the slower stream reader stops there).
    try {
      std::istringstream in(body);
      in >> j;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  if (!j.is_object()) return std::nullopt;
  std::string from;
  if (auto it = j.find("from"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    from = it->get<std::string>();
  }
  std::vector<CheckEntry> files;
  if (auto it = j.find("files"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return std::nullopt;
    files.reserve(it->size());
    for (const auto& e : *it) {
      if (!e.is_object()) return std::nullopt;
      CheckEntry c;
      if (auto p = e.find("p"); p != e.end() && !p->is_null()) {
        if (!p->is_string()) return std::nullopt;
        c.p = p->get<std::string>();
      }
      if (auto s = e.find("s"); s != e.end() && !s->is_null()) {
        if (!s->is_number_integer()) return std::nullopt;
        if (s->is_number_unsigned() && s->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
        c.s = s->get<int64_t>();
      }
      if (auto h = e.find("h"); h != e.end() && !h->is_null()) {
        if (!h->is_string()) return std::nullopt;
        c.h = lowerHex(h->get<std::string>());
      }
      files.push_back(std::move(c));
    }
  }
  return std::pair{std::move(from), std::move(files)};
}

// An empty body means there is nothing to offer and is answered with 404; otherwise the bytes go
// out as an attachment named fileName, and the download is logged without waiting.
void sendCarried(App& app, http::Request& req, http::Response& res, std::string body, const char* type,
                 const char* fileName, const char* event) {
  if (body.empty()) return http::notFound(res);
  res.status = 200;
  res.setHeader("Content-Type", type);
  res.setHeader("Content-Disposition", std::string("attachment; filename=\"") + fileName + "\"");
  res.body = std::move(body);
  app.log.logLater(event, req.remoteHost());
}

// Fills the embedded page's {{VER}} and {{OFFER}} placeholders. OFFER lists the helpers that can
// be offered, each with a leading space, e.g. " windows mac" when both are available.
std::string pageFor(App&) {
  std::string page(embedded::computerPage());
  replaceAll(page, "{{VER}}", kVersion);
  std::string offer;
  if (!carriedWindowsHelper().empty()) offer += " windows";
  if (macHelperRunsOnMac(carriedMacHelper())) offer += " mac";
  replaceAll(page, "{{OFFER}}", offer);
  return page;
}

}  // namespace

// The counter is per client address. Once it reaches kWrongCodeLimit, even the right code is
// refused, and a right code below the limit does not reset it. The wrong try is logged only after
// the codes lock is released.
bool codeOK(App& app, const std::string& client, std::string_view code) {
  {
    std::lock_guard lock(app.codes.mu);
    int& wrong = app.codes.wrong[client];
    if (wrong >= kWrongCodeLimit) return false;
    if (code == app.code) return true;
    ++wrong;
  }
  app.log.logLater("wrong computer code from %s", client);
  return false;
}

// True means this function answered the request itself: 403 for a wrong or blocked code, otherwise
// a 302 to "/c/CODE/". False leaves the path to the other routes.
bool shortAddress(App& app, http::Request& req, http::Response& res) {
  std::smatch m;
  if (req.path.size() > 8 || !std::regex_match(req.path, m, kShortAddress)) return false;
  if (!codeOK(app, req.remoteHost(), m[1].str())) {
    http::sendText(res, 403, kWrongNumber);
    return true;
  }
  res.status = 302;
  res.setHeader("Location", "/c/" + m[1].str() + "/");
  return true;
}

namespace {
// "/c/CODE/…": a wrong code counts against the address it came from.
std::optional<std::string> computerGate(App& app, http::Request& req, http::Response& res) {
  std::string client = req.remoteHost();
  // substr(3) relies on the table calling this only for paths under "/c/". The code runs up to the
  // next slash, so "/c/123456" without a slash after it is refused as expired.
  std::string rest = req.path.substr(3);  // after "/c/"
  size_t slash = rest.find('/');
  if (slash == std::string::npos || !codeOK(app, client, std::string_view(rest).substr(0, slash))) {
    http::sendText(res, 403, kExpired);
    return std::nullopt;
  }
  {
    std::lock_guard lock(app.state.mu);
    // A client's first request is logged once; every request refreshes its last-seen time.
    if (!app.state.computersSeen.contains(client))
      app.log.logLater("computer connected from %s (%s)", client, req.header("User-Agent"));
    app.state.computersSeen[client] = app.clock.now();
  }
  // The rest from the slash on, e.g. "/c/123456/ping" gives "/ping", which the table then matches
  // against its sub-routes.
  return rest.substr(slash);
}

void serveComputerPage(App& app, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = pageFor(app);
}

void computerLog(App& app, http::Request& req, http::Response& res) {
  // A failed read logs an empty report; the resize keeps the logged text within kLogBodyLimit even
  // if more came back.
  std::string text = req.readBody(kLogBodyLimit).value_or("");
  if (text.size() > kLogBodyLimit) text.resize(kLogBodyLimit);
  app.log.logf("computer %s reported: %s", req.remoteHost(), text);
  res.status = 204;
}

void computerPing(App& app, http::Request&, http::Response& res) {
  // Tells the page which computer it reached and where files go, with the root path as UTF-8.
  http::sendJson(res, 200, {{"computer", app.env.hostName()}, {"root", toUtf8(app.places.get()->root)}});
}

// The gate let the request through only with the right code, so the address it names is app.code.
void macHelper(App& app, http::Request& req, http::Response& res) {
  // namedMacHelper gets the Host header and the code so the bundle can carry the address that was
  // typed; an empty result becomes a 404 in sendCarried.
  sendCarried(app, req, res, namedMacHelper(carriedMacHelper(), req.header("Host"), app.code), "application/zip",
              "Pelorin for Mac.zip", "Mac helper downloaded by %s");
}

void windowsHelper(App& app, http::Request& req, http::Response& res) {
  sendCarried(app, req, res, std::string(carriedWindowsHelper()), "application/octet-stream",
              "Pelorin for Windows.exe", "Windows helper downloaded by %s");
}
}  // namespace

void addComputerRoute(App& app, http::RouteTable& routes) {
  // bind captures app by reference in every handler, so app must outlive the route table.
  auto bind = [&app](void (*h)(App&, http::Request&, http::Response&)) {
    return [&app, h](http::Request& q, http::Response& r) { h(app, q, r); };
  };
  auto& computer =
      routes.addTable("/c/", [&app](http::Request& q, http::Response& r) { return computerGate(app, q, r); });
  computer.addExact("/", bind(serveComputerPage));
  computer.add("/log", bind(computerLog));
  computer.add("/ping", bind(computerPing));
  computer.add("/check", bind(pcCheck));
  computer.add("/one", bind(pcOne));
  computer.add("/start", bind(startUpload));
  computer.add("/chunk", bind(putChunk));
  computer.add("/finish", bind(finishUpload));
  computer.add("/mac-helper.zip", bind(macHelper));
  computer.add("/windows-helper.exe", bind(windowsHelper));
}

// Answers {"have": [indices]} with the positions in the sent list whose file is already present
// under the folder named by "from". A problem with the save place is answered with 507 before any
// look-up.
void pcCheck(App& app, http::Request& req, http::Response& res) {
  auto body = req.readBody(kCheckBodyLimit);
  if (!body) return jsonErr(app, res, 400, "bad list");
  auto list = parseCheck(*body);
  if (!list) return jsonErr(app, res, 400, "bad list");
  if (auto problem = placeProblem(*app.places.get()); !problem.empty()) return jsonErr(app, res, 507, problem);

  fs::path folder = fromFolder(app, list->first);
  const auto& files = list->second;
  // The look-ups are independent and mostly wait on the file system: a long list is shared
  // among a few threads.
  std::vector<char> present(files.size(), 0);
  // Each call writes only its own index range of present, so the threads need no lock; a vector of
  // char rather than vector<bool> keeps neighbouring entries in separate bytes.
  auto lookAt = [&](size_t from, size_t to) {
    for (size_t j = from; j < to; ++j) {
      const auto& e = files[j];
      present[j] = presentHere(app, folder / cleanRel(e.p), e.s, e.h ? &*e.h : nullptr);
    }
  };
  // Example: 650 entries give (650+199)/200 = 4 parts and a step of 163; helpers take 163..326,
  // 326..489 and 489..650, while this thread takes 0..163. With 200 entries or fewer, no thread
  // starts.
  size_t parts = std::min<size_t>(kCheckThreads, (files.size() + kCheckSlice - 1) / kCheckSlice);
  if (parts <= 1) {
    lookAt(0, files.size());
  } else {
    // The jthreads join when helpers leaves scope at the end of this block, so present is complete
    // before it is read below.
    std::vector<std::jthread> helpers;
    size_t step = (files.size() + parts - 1) / parts;
    for (size_t k = 1; k < parts; ++k)
      helpers.emplace_back(lookAt, std::min(files.size(), k * step), std::min(files.size(), (k + 1) * step));
    lookAt(0, std::min(files.size(), step));
  }
  nlohmann::json have = nlohmann::json::array();
  for (size_t j = 0; j < files.size(); ++j)
    if (present[j]) have.push_back(j);
  http::sendJson(res, 200, {{"have", have}});
}

// Receives one whole file as the body. The query gives s (its size), p (its relative path), f (the
// from-folder) and m (its modification time in milliseconds; 0 or missing leaves the times unset).
void pcOne(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST" && req.method != "PUT") return jsonErr(app, res, 405, "POST only");
  auto s = parseInt64(req.query("s"));
  std::string rel = req.query("p");
  if (!s || *s < 0 || rel.empty()) return jsonErr(app, res, 400, "bad request");
  int64_t size = *s;
  int64_t modified = parseInt64(req.query("m")).value_or(0);

  // When there is not enough room, up to size bytes of the body are read and discarded before the
  // 507 answer.
  if (auto room = roomFor(app, size); !room.empty()) {
    drain(req, size);
    return jsonErr(app, res, 507, room);
  }
  fs::path target = fromFolder(app, req.query("f")) / cleanRel(rel);
  fs::path folder = target.parent_path();
  if (auto made = makeDirs(folder); !made) return jsonErr(app, res, 500, made.error().text);

  std::string id;
  fs::path final;
  {
    std::lock_guard lock(app.state.mu);
    State& st = app.state;
    TimePoint now = app.clock.now();
    // A file already present by name and size is counted as skipped. Its body is drained only
    // after the state lock is released, and the answer is {"skip":true}.
    if (presentHere(app, target, size, nullptr)) {
      st.skipped += 1;
      st.lastActivity = now;
    } else {
      final = uniquePath(app, folder, toUtf8(target.filename()));
      id = "one" + std::to_string(st.nextId++);
      upload u;
      u.final = final;
      u.size = size;
      u.name = toUtf8(final.filename());
      u.touched = now;
      st.uploads.emplace(id, std::move(u));
      // The first upload after more than 5 s without activity, or after none at all, starts a new
      // burst and resets the speed counter.
      if (st.uploads.size() == 1 && (!isSet(st.lastActivity) || now - st.lastActivity > 5s)) {
        st.speedCounter = 0;
        ++st.burst;
      }
    }
  }
  if (id.empty()) {
    drain(req, -1);
    return http::sendJson(res, 200, {{"skip", true}});
  }
  // The record keeps the final name taken while the bytes arrive; it goes on every way out.
  struct Release {
    App& app;
    const std::string& id;
    ~Release() {
      std::lock_guard lock(app.state.mu);
      app.state.uploads.erase(id);
    }
  } release{app, id};

  fs::path tmp = final;
  tmp += ".partial";
  auto opened = File::open(tmp, File::Mode::ReadWriteTruncate);
  if (!opened) return jsonErr(app, res, 500, opened.error().text);
  std::unique_ptr<File> file = std::move(*opened);

  countingReader body(app, req);
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t got = 0;
  const int64_t limit = size + 1;  // one byte more shows a body longer than promised
  std::optional<Error> failed;
  // Example: for size 10 the limit is 11. A 12-byte body stops after 11 bytes, and a 9-byte body
  // ends with a zero read; in both cases got != size rejects it below.
  while (got < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - got, kCopyBuffer));
    auto n = body.read(buf.get(), want);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    // Each piece is written at offset got; writeback then starts for exactly the range just
    // written.
    if (auto w = file->pwriteAll(buf.get(), *n, got); !w) {
      failed = w.error();
      break;
    }
    got += static_cast<int64_t>(*n);
    file->startWriteback(got - static_cast<int64_t>(*n), static_cast<int64_t>(*n));
  }
  // "saved" lets a sender free its copy: the content and times reach the drive before the file
  // gets its name, and the name after.
  std::optional<Error> unsynced;
  if (!failed && got == size) {
    // A failure to set the times is ignored; only a complete file gets its times set and is
    // synced.
    if (modified > 0) (void)file->setTimesMs(modified);
    if (auto synced = file->sync(); !synced) unsynced = synced.error();
  }
  auto closed = file->close();
  file.reset();
  std::error_code ec;
  // A read or write error, or a body of the wrong length, is answered with 400 and the partial
  // file is removed; Release erases the record.
  if (failed || got != size) {
    fs::remove(tmp, ec);
    char msg[96];
    std::snprintf(msg, sizeof msg, "got %lld of %lld bytes", static_cast<long long>(got), static_cast<long long>(size));
    return jsonErr(app, res, 400, "file interrupted: " + (failed ? failed->text : std::string(msg)));
  }
  if (unsynced || !closed) {
    fs::remove(tmp, ec);
    return jsonErr(app, res, 500, (unsynced ? *unsynced : closed.error()).text);
  }

  // Never replace a file that appeared under the chosen name meanwhile: take the next free twin.
  for (int attempt = 0;; ++attempt) {
    bool exists = false;
    auto moved = renameNoReplace(tmp, final, &exists);
    if (moved) break;
    if (!exists || attempt >= 100) {
      fs::remove(tmp, ec);
      return jsonErr(app, res, 500, moved.error().text);
    }
    std::lock_guard lock(app.state.mu);
    fs::path next = uniquePath(app, folder, toUtf8(target.filename()));
    if (auto it = app.state.uploads.find(id); it != app.state.uploads.end()) it->second.final = next;
    final = next;
  }
  // Syncing the folder puts the new name on the drive before "saved" is answered.
  if (auto synced = syncFolder(final.parent_path()); !synced) return jsonErr(app, res, 500, synced.error().text);
  // When dropIfDuplicate returns a path, the file is neither indexed nor reported as saved, and
  // the answer is skip.
  if (!app.index.dropIfDuplicate(app, final, size).empty()) return http::sendJson(res, 200, {{"skip", true}});
  app.index.addToIndex(app, final, size);
  saved(app, final, size);
  http::sendJson(res, 200, {{"saved", toUtf8(final.filename())}});
}
