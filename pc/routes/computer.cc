#include "pc/routes/computer.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <memory>
#include <regex>
#include <system_error>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file.h"
#include "common/fsutil.h"
#include "common/reply.h"
#include "common/text.h"
#include "pc/app.h"
#include "pc/arrive/dupes.h"
#include "pc/handlers.h"
#include "pc/arrive/names.h"
#include "pc/arrive/place.h"
#include "pc/arrive/presence.h"
#include "pc/arrive/uploads.h"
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
constexpr size_t kCopyBuffer = 256 << 10;
constexpr size_t kCheckThreads = 4;
constexpr size_t kCheckSlice = 200;  // entries below which another thread is not worth starting

const std::regex kShortAddress(R"(^/(\d{6})/?$)");

// Reads the body and counts every arriving byte as received: the speed and the last activity
// follow a one-request upload as they follow pieces.
class countingReader {
 public:
  countingReader(App& app, http::Request& r) : app_(app), r(r) {}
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
  while (limit < 0 || left > 0) {
    size_t want = limit < 0 ? kCopyBuffer : static_cast<size_t>(std::min<int64_t>(left, kCopyBuffer));
    auto n = req.readSome(buf.get(), want);
    if (!n || *n == 0) return;
    left -= static_cast<int64_t>(*n);
  }
}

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

std::string lowerHex(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  return s;
}

struct CheckEntry {
  std::string p;
  int64_t s = 0;
  std::optional<std::string> h;
};

// Reads a check list as the parser reports it, without building the whole document: "from" and
// the "files" entries are kept, everything else is only walked over. The rules are those of the
// whole document: the last of repeated keys counts, null stands for absent, and a key of the wrong
// type makes the list bad.
class CheckListReader {
 public:
  using json = nlohmann::json;

  std::string from;
  std::vector<CheckEntry> files;

  bool bad() const { return fromBad_ || filesBad_; }

  bool null() { return scalar(Scalar::Null); }
  bool boolean(bool) { return scalar(Scalar::Other); }
  bool number_integer(json::number_integer_t v) {
    if (inEntryField(Field::S)) {
      entry_.s = v;
      sBad_ = false;
      return true;
    }
    return scalar(Scalar::Other);
  }
  bool number_unsigned(json::number_unsigned_t v) {
    if (inEntryField(Field::S)) {
      sBad_ = v > static_cast<uint64_t>(INT64_MAX);
      if (!sBad_) entry_.s = static_cast<int64_t>(v);
      return true;
    }
    return scalar(Scalar::Other);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Scalar::Other); }
  bool string(json::string_t& v) {
    if (inEntryField(Field::P)) {
      entry_.p = std::move(v);
      pBad_ = false;
      return true;
    }
    if (inEntryField(Field::H)) {
      entry_.h = lowerHex(std::move(v));
      hBad_ = false;
      return true;
    }
    if (!stack_.empty() && stack_.back() == Ctx::Top && topKey_ == Field::From) {
      from = std::move(v);
      fromBad_ = false;
      return true;
    }
    return scalar(Scalar::Other);
  }
  bool binary(json::binary_t&) { return scalar(Scalar::Other); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(json::string_t& k) {
    if (stack_.back() == Ctx::Top) {
      topKey_ = k == "from" ? Field::From : k == "files" ? Field::Files : Field::None;
    } else if (stack_.back() == Ctx::Entry) {
      entryKey_ = k == "p" ? Field::P : k == "s" ? Field::S : k == "h" ? Field::H : Field::None;
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Ctx { Top, Files, Entry, Skip };
  enum class Field { None, From, Files, P, S, H };
  enum class Scalar { Null, Other };

  bool inEntryField(Field f) const { return !stack_.empty() && stack_.back() == Ctx::Entry && entryKey_ == f; }

  // A value that is not a container, in whatever place it stands.
  bool scalar(Scalar kind) {
    if (stack_.empty()) return false;  // the list itself must be an object
    bool isNull = kind == Scalar::Null;
    switch (stack_.back()) {
      case Ctx::Top:
        if (topKey_ == Field::From) {
          from.clear();
          fromBad_ = !isNull;
        } else if (topKey_ == Field::Files) {
          files.clear();
          filesBad_ = !isNull;
        }
        break;
      case Ctx::Files:
        filesBad_ = true;  // every entry is an object
        break;
      case Ctx::Entry:
        if (entryKey_ == Field::P) {
          entry_.p.clear();
          pBad_ = !isNull;
        } else if (entryKey_ == Field::S) {
          entry_.s = 0;
          sBad_ = !isNull;
        } else if (entryKey_ == Field::H) {
          entry_.h.reset();
          hBad_ = !isNull;
        }
        break;
      case Ctx::Skip:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.empty()) {
      if (!object) return false;
      stack_.push_back(Ctx::Top);
      return true;
    }
    Ctx next = Ctx::Skip;
    switch (stack_.back()) {
      case Ctx::Top:
        if (topKey_ == Field::From) {
          from.clear();
          fromBad_ = true;
        } else if (topKey_ == Field::Files) {
          files.clear();
          filesBad_ = object;
          if (!object) next = Ctx::Files;
        }
        break;
      case Ctx::Files:
        if (object) {
          next = Ctx::Entry;
          entry_ = CheckEntry{};
          entryKey_ = Field::None;
          pBad_ = sBad_ = hBad_ = false;
        } else {
          filesBad_ = true;
        }
        break;
      case Ctx::Entry:
        if (entryKey_ == Field::P || entryKey_ == Field::S || entryKey_ == Field::H) {
          (entryKey_ == Field::P ? pBad_ : entryKey_ == Field::S ? sBad_ : hBad_) = true;
        }
        break;
      case Ctx::Skip:
        break;
    }
    stack_.push_back(next);
    return true;
  }

  bool close() {
    Ctx done = stack_.back();
    stack_.pop_back();
    if (done == Ctx::Entry) {
      if (pBad_ || sBad_ || hBad_) {
        filesBad_ = true;
      } else {
        files.push_back(std::move(entry_));
      }
    }
    return true;
  }

  std::vector<Ctx> stack_;
  Field topKey_ = Field::None;
  Field entryKey_ = Field::None;
  CheckEntry entry_;
  bool fromBad_ = false, filesBad_ = false, pBad_ = false, sBad_ = false, hBad_ = false;
};

// The first JSON value of the body; whatever follows it is not read.
std::optional<std::pair<std::string, std::vector<CheckEntry>>> parseCheck(const std::string& body) {
  CheckListReader list;
  if (!nlohmann::json::sax_parse(body, &list, nlohmann::json::input_format_t::json, false) || list.bad())
    return std::nullopt;
  return std::pair{std::move(list.from), std::move(list.files)};
}

void sendCarried(App& app, http::Request& req, http::Response& res, std::string body, const char* type,
                 const char* fileName, const char* event) {
  if (body.empty()) return http::notFound(res);
  res.status = 200;
  res.setHeader("Content-Type", type);
  res.setHeader("Content-Disposition", std::string("attachment; filename=\"") + fileName + "\"");
  res.body = std::move(body);
  app.log.logLater(event, req.remoteHost());
}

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
  std::string rest = req.path.substr(3);  // after "/c/"
  size_t slash = rest.find('/');
  if (slash == std::string::npos || !codeOK(app, client, std::string_view(rest).substr(0, slash))) {
    http::sendText(res, 403, kExpired);
    return std::nullopt;
  }
  {
    std::lock_guard lock(app.state.mu);
    if (!app.state.computersSeen.contains(client))
      app.log.logLater("computer connected from %s (%s)", client, req.header("User-Agent"));
    app.state.computersSeen[client] = app.clock.now();
  }
  return rest.substr(slash);
}

void serveComputerPage(App& app, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.setHeader("Cache-Control", "no-store");
  res.body = pageFor(app);
}

void computerLog(App& app, http::Request& req, http::Response& res) {
  std::string text = req.readBody(kLogBodyLimit).value_or("");
  if (text.size() > kLogBodyLimit) text.resize(kLogBodyLimit);
  app.log.logf("computer %s reported: %s", req.remoteHost(), text);
  res.status = 204;
}

void computerPing(App& app, http::Request&, http::Response& res) {
  http::sendJson(res, 200, {{"computer", app.env.hostName()}, {"root", toUtf8(app.places.get()->root)}});
}

// The gate let the request through only with the right code, so the address it names is app.code.
void macHelper(App& app, http::Request& req, http::Response& res) {
  sendCarried(app, req, res, namedMacHelper(carriedMacHelper(), req.header("Host"), app.code), "application/zip",
              "Pelorin for Mac.zip", "Mac helper downloaded by %s");
}

void windowsHelper(App& app, http::Request& req, http::Response& res) {
  sendCarried(app, req, res, std::string(carriedWindowsHelper()), "application/octet-stream",
              "Pelorin for Windows.exe", "Windows helper downloaded by %s");
}
}  // namespace

void addComputerRoute(App& app, http::RouteTable& routes) {
  auto bind = [&app](AppHandler h) { return withApp(app, h); };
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
  auto lookAt = [&](size_t from, size_t to) {
    FolderLookups here(app, folder);
    for (size_t j = from; j < to; ++j) {
      const auto& e = files[j];
      present[j] = here.present(e.p, e.s, e.h ? &*e.h : nullptr);
    }
  };
  size_t parts = std::min<size_t>(kCheckThreads, (files.size() + kCheckSlice - 1) / kCheckSlice);
  if (parts <= 1) {
    lookAt(0, files.size());
  } else {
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

void pcOne(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST" && req.method != "PUT") return jsonErr(app, res, 405, "POST only");
  auto s = parseInt64(req.query("s"));
  std::string rel = req.query("p");
  if (!s || *s < 0 || rel.empty()) return jsonErr(app, res, 400, "bad request");
  int64_t size = *s;
  int64_t modified = parseInt64(req.query("m")).value_or(0);

  if (auto room = roomFor(app, size); !room.empty()) {
    drain(req, size);
    return jsonErr(app, res, 507, room);
  }
  fs::path target = fromFolder(app, req.query("f")) / cleanRel(rel);
  fs::path folder = target.parent_path();
  if (auto made = makeDirs(folder); !made) return jsonErr(app, res, 500, made.error().text);

  // The drive is asked before the state lock is taken (status polls wait on that lock); under it
  // only the names held by uploads still arriving are checked.
  bool here = presentHere(app, target, size, nullptr);
  std::string id;
  fs::path final;
  for (int twin = 1; id.empty(); ++twin) {
    fs::path candidate;
    if (!here) candidate = freeOnDisk(folder, toUtf8(target.filename()), twin);
    std::lock_guard lock(app.state.mu);
    State& st = app.state;
    TimePoint now = app.clock.now();
    if (here) {
      st.skipped += 1;
      st.lastActivity = now;
      break;
    }
    if (!reservedName(app, candidate)) {
      final = candidate;
      id = "one" + std::to_string(st.nextId++);
      upload u;
      u.final = final;
      u.size = size;
      u.name = toUtf8(final.filename());
      u.touched = now;
      st.uploads.emplace(id, std::move(u));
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
  while (got < limit) {
    size_t want = static_cast<size_t>(std::min<int64_t>(limit - got, kCopyBuffer));
    auto n = body.read(buf.get(), want);
    if (!n) {
      failed = n.error();
      break;
    }
    if (*n == 0) break;
    if (auto w = file->pwriteAll(buf.get(), *n, got); !w) {
      failed = w.error();
      break;
    }
    got += static_cast<int64_t>(*n);
    file->startWriteback(got - static_cast<int64_t>(*n), static_cast<int64_t>(*n));
  }
  // "saved" lets a sender free its copy: the content and times reach the drive no later than the
  // file's name, and the name before "saved".
  std::optional<Error> unsynced;
  if (!failed && got == size) {
    if (modified > 0) (void)file->setTimesMs(modified);
    if (auto synced = file->syncForRename(); !synced) unsynced = synced.error();
  }
  auto closed = file->close();
  file.reset();
  std::error_code ec;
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
  if (auto synced = syncFolder(final.parent_path()); !synced) return jsonErr(app, res, 500, synced.error().text);
  if (!app.index.dropIfDuplicate(app, final, size).empty()) return http::sendJson(res, 200, {{"skip", true}});
  app.index.addToIndex(app, final, size);
  saved(app, final, size);
  http::sendJson(res, 200, {{"saved", toUtf8(final.filename())}});
}
