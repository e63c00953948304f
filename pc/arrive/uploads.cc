#include "pc/arrive/uploads.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/reply.h"
#include "common/protocol.h"
#include "pc/app.h"
#include "pc/arrive/arrival.h"
#include "pc/arrive/dupes.h"
#include "pc/handlers.h"
#include "pc/arrive/names.h"

using namespace std::chrono_literals;

std::optional<StartRequest> parseStart(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  StartRequest s;
  auto str = [&](const char* k, std::string& out, bool* present = nullptr) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    if (present) *present = true;
    return true;
  };
  auto integer = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (it->is_number_integer()) {
      if (it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
      out = it->get<int64_t>();
      return true;
    }
    // A whole number written with a fraction or exponent ("2e3") still names a size.
    if (it->is_number_float()) {
      double d = it->get<double>();
      // Checked before the conversion: a double beyond the range of int64 has no integer value.
      if (!(d >= -0x1p63 && d < 0x1p63) || d != std::trunc(d)) return false;
      out = static_cast<int64_t>(d);
      return true;
    }
    return false;
  };
  auto boolean = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  if (!str("name", s.name) || !integer("size", s.size) || !integer("modified", s.modified) ||
      !boolean("skipDuplicates", s.skipDuplicates) || !boolean("test", s.test) || !str("path", s.path, &s.hasPath) ||
      !str("from", s.from))
    return std::nullopt;
  if (s.size < 0) return std::nullopt;
  return s;
}

namespace {

// Adds [a, b) to the covered ranges and answers how many of its bytes were not covered before.
int64_t cover(std::map<int64_t, int64_t>& covered, int64_t a, int64_t b) {
  if (a >= b) return 0;
  int64_t before = 0;
  auto it = covered.upper_bound(a);
  if (it != covered.begin()) {
    auto prev = std::prev(it);
    if (prev->second >= a) {
      a = prev->first;
      b = std::max(b, prev->second);
      before += prev->second - prev->first;
      covered.erase(prev);
    }
  }
  while (it != covered.end() && it->first <= b) {
    b = std::max(b, it->second);
    before += it->second - it->first;
    it = covered.erase(it);
  }
  covered.emplace(a, b);
  return (b - a) - before;
}

// Whether an upload still takes pieces: it has its file, or it is a speed test (which has none).
bool receiving(const upload& u) { return u.f || u.test; }

// Makes room for one more open upload from client: when it (or everyone together) has reached
// the bound, the upload idle longest is dropped with its ".partial" file if it has been idle long
// enough. False when there is no room. The caller holds the state lock.
bool roomForAnother(App& app, const std::string& client, TimePoint now) {
  auto& uploads = app.state.uploads;
  for (bool mine : {true, false}) {
    size_t open = 0;
    auto oldest = uploads.end();
    for (auto it = uploads.begin(); it != uploads.end(); ++it) {
      const upload& u = it->second;
      if (!(receiving(u) || u.opening) || (mine && u.client != client)) continue;
      ++open;
      // A start still making its file is counted but never dropped: it is not idle.
      if (!u.opening && (oldest == uploads.end() || u.touched < oldest->second.touched)) oldest = it;
    }
    if (open < (mine ? kOpenPerClient : kOpenInAll)) continue;
    if (oldest == uploads.end() || now - oldest->second.touched < kIdleBeforeDrop) return false;
    app.log.logf("dropped %s: nothing arrived for it while others waited", oldest->second.name);
    oldest->second.f.reset();
    std::error_code ec;
    if (!oldest->second.test) fs::remove(oldest->second.tmp, ec);
    uploads.erase(oldest);
  }
  return true;
}

// A new upload id; the caller holds the state lock.
std::string nextUploadId(App& app) {
  // Ids differ from run to run, so an id a client carries over a restart names nothing.
  if (app.state.runPrefix.empty()) app.state.runPrefix = hexLower(randomBytes(4)) + "-";
  return app.state.runPrefix + std::to_string(app.state.nextId++);
}

}  // namespace

// A piece that could not be written: a full drive is told as such, as at the start.
static void writeFailed(App& app, http::Response& res, const Error& e) {
  if (e.kind == ErrorKind::NoSpace) return jsonErr(app, res, 507, fullText(app));
  jsonErr(app, res, 500, e.text);
}

void startUpload(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST") return jsonErr(app, res, 405, "POST only");
  auto body = req.readBody(kStartBodyLimit);
  if (!body) return jsonErr(app, res, 400, "bad request");
  auto s = parseStart(*body);
  if (!s) return jsonErr(app, res, 400, "bad request");

  if (!s->test)
    if (auto room = roomFor(app, s->size); !room.empty()) return jsonErr(app, res, 507, room);

  auto place = app.places.get();
  fs::path folder;
  std::string name;
  if (!s->hasPath) {
    folder = place->day;
    name = cleanName(s->name);
  } else {
    fs::path joined = fromFolder(app, s->from) / cleanRel(s->path);
    folder = joined.parent_path();
    name = toUtf8(joined.filename());
  }
  if (auto made = makeDirs(folder); !made) return jsonErr(app, res, 500, made.error().text);
  fs::path requested = folder / fromUtf8(name);

  // The drive is asked without the state lock: every status poll waits on that lock, and a busy
  // drive must not hold them up. Under the lock the upload table decides, and a new upload takes
  // its name there as a record that holds the name while its file is made outside the lock.
  bool hereAlready = s->hasPath && !s->test && sameFileHere(requested, s->size);
  std::string asked = cleanName(s->name);
  if (s->skipDuplicates) prepareHaveSet(app);

  auto decide = [&](TimePoint now) {
    State& st = app.state;
    if (s->hasPath && !s->test) {
      for (auto& [uid, u] : st.uploads) {
        if (u.f && !u.test && u.final == requested && u.size == s->size) {
          u.touched = now;
          app.log.logf("carrying on with %s: %d of %d bytes already here", u.name, u.gotBytes, u.size);
          nlohmann::json have = nlohmann::json::array();
          for (const auto& [off, len] : u.got) have.push_back(off);
          http::sendJson(res, 200, {{"id", uid}, {"have", have}});
          return Go::Stop;
        }
      }
      if (hereAlready) {
        st.skipped += 1;
        st.lastActivity = now;
        http::sendJson(res, 200, {{"skip", true}});
        return Go::Stop;
      }
    }
    if (s->skipDuplicates && alreadyHave(app, asked, s->size)) {
      st.skipped += 1;
      st.lastActivity = now;
      app.log.logLater("skipped %s (already on this computer)", asked);
      http::sendJson(res, 200, {{"skip", true}});
      return Go::Stop;
    }
    if (!roomForAnother(app, req.remoteHost(), now)) {
      jsonErr(app, res, 503, kTooManyOpen);
      return Go::Stop;
    }
    return Go::On;
  };
  fs::path final;
  auto make = [&](const fs::path& candidate, TimePoint now) {
    State& st = app.state;
    // A speed test measures the way here, not the drive: its pieces are read and thrown away, so
    // it never claims space and needs no room.
    final = s->test ? place->day / ("speedtest-" + std::to_string(st.nextId)) : candidate;
    upload u;
    u.tmp = partialPath(final);
    u.final = final;
    u.name = toUtf8(final.filename());
    u.size = s->size;
    u.modified = s->modified;
    u.asked = asked;
    u.test = s->test;
    u.opening = !s->test;
    u.touched = now;
    u.client = req.remoteHost();
    st.lastActivity = now;
    return std::pair{nextUploadId(app), std::move(u)};
  };
  auto held = holdName(app, s->test ? fs::path() : folder, name, decide, make);
  if (!held) return;
  std::string id = *held;
  if (s->test) return http::sendJson(res, 200, {{"id", id}});

  fs::path tmp = partialPath(final);
  // A start that cannot make its file gives its name back.
  auto file = openPartial(tmp);
  if (!file) {
    letGo(app, id);
    return jsonErr(app, res, 500, file.error().text);
  }
  std::shared_ptr<File> opened = std::move(*file);
  if (auto claimed = claimSpace(*opened, tmp, s->size); !claimed) {
    letGo(app, id);
    if (claimed.error().kind == ErrorKind::NoSpace) return jsonErr(app, res, 507, fullText(app));
    return jsonErr(app, res, 500, claimed.error().text);
  }

  std::lock_guard lock(app.state.mu);
  auto it = app.state.uploads.find(id);
  // Nothing drops a start while it makes its file; if something did, the file goes with it.
  if (it == app.state.uploads.end()) {
    (void)opened->close();
    std::error_code ec;
    fs::remove(tmp, ec);
    return jsonErr(app, res, 500, "unknown upload");
  }
  TimePoint now = app.clock.now();
  it->second.f = std::move(opened);
  it->second.opening = false;
  it->second.touched = now;
  app.state.lastActivity = now;
  http::sendJson(res, 200, {{"id", id}});
}

void putChunk(App& app, http::Request& req, http::Response& res) {
  if (req.method != "PUT" && req.method != "POST") return jsonErr(app, res, 405, "PUT only");
  std::string id = req.query("id");
  auto off = parseInt64(req.query("off"));

  std::shared_ptr<File> file;  // none for a speed test
  bool found = false;
  int64_t size = 0;
  {
    std::lock_guard lock(app.state.mu);
    auto it = app.state.uploads.find(id);
    if (it != app.state.uploads.end() && receiving(it->second)) {
      found = true;
      file = it->second.f;
      size = it->second.size;
    }
  }
  if (!found || !off || *off < 0 || *off > size) return jsonErr(app, res, 400, "unknown upload");
  // Written so that nothing overflows: 0 <= off <= size here.
  auto tooBig = [&](int64_t length) { return length > protocol::kMaxPiece || length > size - *off; };

  int64_t length = 0;
  if (req.contentLength) {
    // The declared length decides before a byte is written.
    length = *req.contentLength;
    if (length < 0 || tooBig(length)) return jsonErr(app, res, 400, "piece too big");
    Copied c = copyBody(bodyReader(req), file.get(), *off, length);
    if (c.readError) return jsonErr(app, res, 400, "piece interrupted: " + c.readError->text);
    if (c.writeError) return writeFailed(app, res, *c.writeError);
    if (c.bytes < length) return jsonErr(app, res, 400, "piece interrupted: unexpected EOF");
  } else {
    // Without a declared length the piece is read whole first, so a piece too big writes nothing.
    auto body = req.readBody(static_cast<size_t>(protocol::kMaxPiece) + 1);
    if (!body) return jsonErr(app, res, 400, "piece interrupted: " + body.error().text);
    length = static_cast<int64_t>(body->size());
    if (tooBig(length)) return jsonErr(app, res, 400, "piece too big");
    if (file)
      if (auto w = writeAt(*file, body->data(), body->size(), *off); !w) return writeFailed(app, res, w.error());
  }

  {
    std::lock_guard lock(app.state.mu);
    auto it = app.state.uploads.find(id);
    // Finished or dropped while this piece was written: its bytes may not count as received.
    if (it == app.state.uploads.end() || !receiving(it->second) || it->second.f != file)
      return jsonErr(app, res, 400, "unknown upload");
    upload& u = it->second;
    TimePoint now = app.clock.now();
    u.touched = now;
    // Counted as the bytes it covers that nothing covered before: pieces that overlap, or come
    // again with another length, can neither count twice nor hide a gap.
    if (length > 0) {
      auto [at, fresh] = u.got.emplace(*off, length);
      if (!fresh) at->second = std::max(at->second, length);
    }
    int64_t added = cover(u.covered, *off, *off + length);
    u.gotBytes += added;
    app.state.speedCounter += added;
    app.state.lastActivity = now;
  }
  res.status = 204;
}

void finishUpload(App& app, http::Request& req, http::Response& res) {
  std::string id = req.query("id");
  upload u;
  {
    std::lock_guard lock(app.state.mu);
    auto it = app.state.uploads.find(id);
    if (it == app.state.uploads.end() || !receiving(it->second)) return jsonErr(app, res, 400, "unknown upload");
    if (it->second.gotBytes != it->second.size) {
      char msg[128];
      std::snprintf(msg, sizeof msg, "missing pieces: have %lld of %lld bytes",
                    static_cast<long long>(it->second.gotBytes), static_cast<long long>(it->second.size));
      return jsonErr(app, res, 409, msg);
    }
    // The entry stays, without its file, until the rename is done: it keeps the final name (and
    // so the ".partial" name) reserved, or a start in between could choose the same name and
    // empty this very file. Without a file it takes no pieces and no second finish.
    u = it->second;
    it->second.f.reset();
    if (u.test) app.state.uploads.erase(it);
  }
  if (u.test) {
    http::sendJson(res, 200, {{"saved", "speed test"}});
    return;
  }
  Landing landing{u.tmp, u.final, u.name, u.size, u.modified, u.asked};
  auto committed = commitArrival(app, id, std::move(u.f), landing);
  if (!committed) return jsonErr(app, res, 500, committed.error().text);
  std::string name = toUtf8(committed->final.filename());
  if (committed->duplicate) return http::sendJson(res, 200, {{"saved", name}, {"skip", true}});
  http::sendJson(res, 200, {{"saved", name}});
}
