/*
 * Serves the old computer: a six-digit short address that redirects, and a "/c/CODE/" route table
 * whose gate checks the code before any handler runs. codeOK counts wrong codes per client address
 * under the code lock and refuses a client for good once it reaches kWrongCodeLimit. pcCheck
 * answers which listed files already exist under the chosen "from" folder, splitting long lists
 * among threads. pcOne receives one whole file per request: it checks room, reserves a final name
 * with holdName, streams the body into a partial file while counting bytes, commits it with
 * commitArrival, and always lets the name go on the way out.
 */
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
#include "pc/arrive/arrival.h"
#include "pc/arrive/dupes.h"
#include "pc/handlers.h"
#include "pc/arrive/names.h"
#include "pc/arrive/place.h"
#include "pc/arrive/presence.h"
#include "pc/routes/checklist.h"
#include "pc/version.h"

namespace embedded {
std::string_view computerPage();
}

using namespace std::chrono_literals;

namespace {

// Sent by shortAddress for a wrong code; kExpired is sent by the gate, which also refuses paths
// with no code segment.
constexpr const char* kWrongNumber =
    "That number is not right. Look at the Pelorin window on the new computer and type the address shown there.";
constexpr const char* kExpired =
    "This address has expired. Look at the Pelorin window on the new computer and type the address shown there.";
// With kCheckSlice, a list of 450 entries uses ceil(450/200) = 3 threads, and any list above 600
// entries uses the cap of 4.
constexpr size_t kCheckThreads = 4;
constexpr size_t kCheckSlice = 200;  // entries below which another thread is not worth starting

// Matches "/" and six digits with an optional trailing slash, so the longest match is "/123456/",
// 8 characters, which is why shortAddress rejects longer paths before running the regex.
const std::regex kShortAddress(R"(^/(\d{6})/?$)");

// Reads the body and counts every arriving byte as received: the speed and the last activity
// follow a one-request upload as they follow pieces.
class countingReader {
 public:
  // Holds references to the app and the request, so it must not outlive the request it reads.
  countingReader(App& app, http::Request& r) : app_(app), r(r) {}
  Result<size_t> read(char* buf, size_t n) {
    auto got = r.readSome(buf, n);
    // Reads that fail or return zero bytes leave the speed counter and the last activity
    // untouched.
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

// Reads and throws away up to limit body bytes.
void drain(http::Request& req, int64_t limit) { (void)copyBody(bodyReader(req), nullptr, 0, limit); }

void sendCarried(App& app, http::Request& req, http::Response& res, std::string body, const char* type,
                 const char* fileName, const char* event) {
  // An empty body means the helper was not built into this receiver, so the download answers 404.
  if (body.empty()) return http::notFound(res);
  res.status = 200;
  res.setHeader("Content-Type", type);
  res.setHeader("Content-Disposition", std::string("attachment; filename=\"") + fileName + "\"");
  res.body = std::move(body);
  app.log.logLater(event, req.remoteHost());
}

// Fills {{VER}} and {{OFFER}}; with both helpers usable the offer is " windows mac", and the Mac
// one is offered only when its program is a Mach-O file.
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
    // A client that has reached the limit is refused even with the right code, and nothing shown
    // here lowers a count.
    if (wrong >= kWrongCodeLimit) return false;
    if (code == app.code) return true;
    // A right code leaves the count as it stands; only wrong codes add to it.
    ++wrong;
  }
  // Logged after the code lock is released, so that lock is never held together with the log's.
  app.log.logLater("wrong computer code from %s", client);
  return false;
}

bool shortAddress(App& app, http::Request& req, http::Response& res) {
  std::smatch m;
  // Returning false lets other routes handle the path; true means a reply (403 or 302) has been
  // written.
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
  // For "/c/123456/ping", rest is "123456/ping", the code is "123456", and the table gets "/ping";
  // "/c/123456" with no slash after the code is refused as expired.
  std::string client = req.remoteHost();
  std::string rest = req.path.substr(3);  // after "/c/"
  size_t slash = rest.find('/');
  if (slash == std::string::npos || !codeOK(app, client, std::string_view(rest).substr(0, slash))) {
    http::sendText(res, 403, kExpired);
    return std::nullopt;
  }
  {
    std::lock_guard lock(app.state.mu);
    // Only a client's first visit is logged; each later request only refreshes its last-seen time.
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
  // An unreadable body is logged as empty text, and a longer one is cut to kLogBodyLimit bytes.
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
  // Wraps each AppHandler with the app so the table can store it as a plain handler.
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
  // Both an unreadable body and one parseCheckList rejects answer "bad list" with 400.
  if (!body) return jsonErr(app, res, 400, "bad list");
  auto list = parseCheckList(*body);
  if (!list) return jsonErr(app, res, 400, "bad list");
  // A missing or unusable place is reported with 507 and its own text before any look-up.
  if (auto problem = placeProblem(*app.places.get()); !problem.empty()) return jsonErr(app, res, 507, problem);

  fs::path folder = fromFolder(app, list->from);
  const auto& files = list->files;
  // The look-ups are independent and mostly wait on the file system: a long list is shared
  // among a few threads.
  std::vector<char> present(files.size(), 0);
  auto lookAt = [&](size_t from, size_t to) {
    // Each range gets its own FolderLookups, so no look-up state is shared between threads.
    FolderLookups here(app, folder);
    for (size_t j = from; j < to; ++j) {
      const auto& e = files[j];
      present[j] = here.present(e.p, e.s, e.h ? &*e.h : nullptr);
    }
  };
  // For 1000 entries, ceil(1000/200) = 5 is capped to 4 parts; step is 250, the helpers take
  // [250,500), [500,750) and [750,1000), and this thread takes [0,250).
  size_t parts = std::min<size_t>(kCheckThreads, (files.size() + kCheckSlice - 1) / kCheckSlice);
  if (parts <= 1) {
    lookAt(0, files.size());
  } else {
    // The jthreads join when this vector goes out of scope at the end of the block, so every slot
    // of present is written before it is read below.
    std::vector<std::jthread> helpers;
    size_t step = (files.size() + parts - 1) / parts;
    for (size_t k = 1; k < parts; ++k)
      helpers.emplace_back(lookAt, std::min(files.size(), k * step), std::min(files.size(), (k + 1) * step));
    lookAt(0, std::min(files.size(), step));
  }
  // Indexes come out in ascending order and refer to positions in the request's list.
  nlohmann::json have = nlohmann::json::array();
  for (size_t j = 0; j < files.size(); ++j)
    if (present[j]) have.push_back(j);
  http::sendJson(res, 200, {{"have", have}});
}

void pcOne(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST" && req.method != "PUT") return jsonErr(app, res, 405, "POST only");
  auto s = parseInt64(req.query("s"));
  std::string rel = req.query("p");
  // Size ("s") and path ("p") are required; a missing or unparsable modification time ("m")
  // becomes 0.
  if (!s || *s < 0 || rel.empty()) return jsonErr(app, res, 400, "bad request");
  int64_t size = *s;
  int64_t modified = parseInt64(req.query("m")).value_or(0);

  if (auto room = roomFor(app, size); !room.empty()) {
    // The body is read and discarded up to the promised size before the 507 reply.
    drain(req, size);
    return jsonErr(app, res, 507, room);
  }
  fs::path target = fromFolder(app, req.query("f")) / cleanRel(rel);
  fs::path folder = target.parent_path();
  std::string name = toUtf8(target.filename());
  if (auto made = makeDirs(folder); !made) return jsonErr(app, res, 500, made.error().text);

  // The drive is asked before the state lock is taken (status polls wait on that lock); under it
  // only the names held by uploads still arriving are checked.
  bool here = presentHere(app, target, size, nullptr);
  auto decide = [&](TimePoint now) {
    // Called by holdName; when the same file is already on the drive, it counts a skip and stops
    // instead of reserving a name.
    if (!here) return Go::On;
    app.state.skipped += 1;
    app.state.lastActivity = now;
    return Go::Stop;
  };
  fs::path final;
  auto make = [&](const fs::path& candidate, TimePoint now) {
    // The candidate holdName settles on may differ from target when that name is taken, so final
    // is captured here for the partial file and the commit.
    final = candidate;
    upload u;
    u.final = final;
    u.size = size;
    u.name = toUtf8(final.filename());
    u.touched = now;
    return std::pair{"one" + std::to_string(app.state.nextId++), std::move(u)};
  };
  // When the file is already here, an empty folder is passed and decide stops the hold.
  auto held = holdName(app, here ? fs::path() : folder, name, decide, make);
  if (!held) {
    // A skipped file's body is read to the end before the reply.
    drain(req, INT64_MAX);
    return http::sendJson(res, 200, {{"skip", true}});
  }
  // The record keeps the final name taken while the bytes arrive; it goes on every way out.
  std::string id = *held;
  // Declared after id, which it refers to, so id lives until the destructor calls letGo on every
  // return below.
  struct Release {
    App& app;
    const std::string& id;
    ~Release() { letGo(app, id); }
  } release{app, id};

  fs::path tmp = partialPath(final);
  auto opened = openPartial(tmp);
  if (!opened) return jsonErr(app, res, 500, opened.error().text);
  std::unique_ptr<File> file = std::move(*opened);

  countingReader body(app, req);
  // One byte more than promised shows a body longer than that (no file is that long anyway).
  int64_t limit = size < INT64_MAX ? size + 1 : size;
  Copied c = copyBody([&body](char* buf, size_t n) { return body.read(buf, n); }, file.get(), 0, limit);
  // A read error takes precedence over a write error in the reply text.
  std::optional<Error> failed = c.readError ? c.readError : c.writeError;
  if (failed || c.bytes != size) {
    // The partial file is closed before it is removed.
    file.reset();
    std::error_code ec;
    fs::remove(tmp, ec);
    char msg[96];
    std::snprintf(msg, sizeof msg, "got %lld of %lld bytes", static_cast<long long>(c.bytes),
                  static_cast<long long>(size));
    return jsonErr(app, res, 400, "file interrupted: " + (failed ? failed->text : std::string(msg)));
  }
  // commitArrival takes ownership of the open file.
  auto committed = commitArrival(app, id, std::move(file), Landing{tmp, final, name, size, modified, {}});
  if (!committed) {
    std::error_code ec;
    fs::remove(tmp, ec);  // unlike finish, a failed one leaves nothing to carry on with
    return jsonErr(app, res, 500, committed.error().text);
  }
  // A duplicate found at commit is answered like a skip.
  if (committed->duplicate) return http::sendJson(res, 200, {{"skip", true}});
  // The name saved may differ from the one asked for when a numbered name was taken.
  http::sendJson(res, 200, {{"saved", toUtf8(committed->final.filename())}});
}
