/*
 * Serves the local page and its JSON API and runs the Mover's operations on a single worker
 * thread. handle refuses any request not from this computer's page. It serves the page at "/", the
 * view at "/state" (stamping seen_ each time) and actions at "/act". "set" changes settings at
 * once. Other actions become closures passed to run, which accepts one at a time; a second one
 * while the first is running gets 409 "busy". The worker marks the mover busy around each
 * operation.
 */
#include "MacSender/window.h"

#include <cstdio>

#include "common/reply.h"
#include "common/routes.h"

namespace embedded {
std::string_view macPage();
}

namespace mac {

using nlohmann::json;

std::string whereText(const std::string& root, const std::string& destName) {
  // The separator follows the root's style. Root "D:\Photos" with destName "Desktop" gives
  // "D:\Photos\From Mac\Desktop", and an empty root gives "From Mac/Desktop".
  std::string sep = root.find('\\') != std::string::npos ? "\\" : "/";
  return (root.empty() ? "" : root + sep) + "From Mac" + sep + destName;
}

// 3,145,728 bytes prints "3 MB" and 1,610,612,736 bytes prints "1.5 GB"; the switch is at exactly
// 1 GiB.
std::string fmt(int64_t bytes) {
  char buf[64];
  if (bytes < 1'073'741'824)
    std::snprintf(buf, sizeof buf, "%.0f MB", static_cast<double>(bytes) / 1048576.0);
  else
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(bytes) / 1073741824.0);
  return buf;
}

// The mover's view fields pass through as they are. "where", "fmtTotal" and "gbFree" are texts
// computed here.
json viewJson(const MoverView& v) {
  return json{{"address", v.address},
              {"autoFilled", v.autoFilled},
              {"stage", stageName(v.stage)},
              {"message", v.message},
              {"computer", v.computer},
              {"root", v.root},
              {"total", v.total},
              {"already", v.already},
              {"done", v.done},
              {"todo", v.todo},
              {"bytesTotal", v.bytesTotal},
              {"bytesSent", v.bytesSent},
              {"speed", v.speed},
              {"left", v.left},
              {"problems", v.problems},
              {"mediaOnly", v.mediaOnly},
              {"what", v.what},
              {"destName", v.destName},
              {"freeBytes", v.freeBytes},
              {"freeCount", v.freeCount},
              {"freeKept", v.freeKept},
              {"freeAsk", v.freeAsk},
              {"freeAfter", v.freeAfter},
              {"freeMsg", v.freeMsg},
              {"photosAvailable", v.photosAvailable},
              {"busy", v.busy},
              {"version", v.version},
              {"where", whereText(v.root, v.destName)},
              {"fmtTotal", fmt(v.bytesTotal)},
              {"gbFree", gb(v.freeBytes)}};
}

bool fromOwnPage(const http::Request& req) { return http::isLocalRequest(req); }

Window::Window(Mover& mover, WindowOptions options)
    : mover_(mover), options_(std::move(options)), seen_(std::chrono::steady_clock::now().time_since_epoch().count()) {
  worker_ = std::jthread([this] {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || pending_; });
      if (stop_) return;
      // The closure is moved out and pending_ cleared before unlocking.
      auto op = std::move(*pending_);
      pending_.reset();
      // The lock is released while the operation runs, so handle can still take mu_ and reject new
      // actions while running_ stays true.
      lock.unlock();
      mover_.setBusy(true);
      op();
      mover_.setBusy(false);
      lock.lock();
      // running_ is cleared only after the operation returns, under the lock, so run accepts the
      // next one only then.
      running_ = false;
    }
  });
}

// After stop_ is set, the worker exits at its next wait, and the jthread member joins it. A
// running operation finishes first; a pending one is dropped because stop_ is checked before
// pending_.
Window::~Window() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
}

bool Window::run(std::function<void()> op) {
  {
    std::lock_guard lock(mu_);
    // running_ is set here rather than by the worker, so two requests arriving before the worker
    // wakes cannot both be accepted.
    if (running_) return false;
    running_ = true;
    pending_ = std::move(op);
  }
  cv_.notify_all();
  return true;
}

std::chrono::steady_clock::duration Window::sinceSeen() const {
  return std::chrono::steady_clock::now() -
         std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(seen_.load()));
}

bool Window::idle() const {
  auto v = mover_.view();
  // Idle means no operation is marked busy and the stage is none of sending, counting or asking.
  return !v.busy && v.stage != Stage::sending && v.stage != Stage::counting && v.stage != Stage::asking;
}

void Window::handle(http::Request& req, http::Response& res) {
  if (!fromOwnPage(req)) return http::notFound(res);
  // Set before any reply, so neither the page nor the polled state is cached.
  res.setHeader("Cache-Control", "no-store");
  if (req.path == "/" && req.method == "GET") {
    res.setHeader("Content-Type", "text/html; charset=utf-8");
    res.body = std::string(embedded::macPage());
    return;
  }
  if (req.path == "/state") {
    seen_ = std::chrono::steady_clock::now().time_since_epoch().count();
    res.setHeader("Content-Type", "application/json");
    return http::sendJson(res, 200, viewJson(mover_.view()));
  }
  if (req.path != "/act") return http::notFound(res);
  if (req.method != "POST") return http::sendJsonError(res, 405, "POST only");
  // Bodies are capped at 65536 bytes. With exceptions off, a failed parse yields a discarded value
  // that is not an object and gets 400.
  auto body = req.readBody(65536);
  json j = body ? json::parse(*body, nullptr, false) : json();
  if (!j.is_object() || !j.contains("do") || !j["do"].is_string()) return http::sendJsonError(res, 400, "bad request");
  std::string what = j["do"].get<std::string>();
  // A missing or non-string value reads as an empty string, and a missing or non-boolean flag
  // reads as false.
  auto text = [&](const char* k) { return j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string(); };
  auto flag = [&](const char* k) { return j.contains(k) && j[k].is_boolean() && j[k].get<bool>(); };
  res.setHeader("Content-Type", "application/json");

  // Settings change at once, even while an operation runs.
  if (what == "set") {
    if (j.contains("address")) mover_.setAddress(text("address"));
    if (j.contains("mediaOnly")) mover_.setMediaOnly(flag("mediaOnly"));
    if (j.contains("freeAfter")) mover_.setFreeAfter(flag("freeAfter"));
    if (j.contains("freeAsk")) mover_.setFreeAsk(flag("freeAsk"));
    // Only "choose" from ready or done, and "start" from failed, are accepted; any other request
    // gets 409 without changing anything.
    if (j.contains("stage")) {
      std::string s = text("stage");
      auto stage = mover_.view().stage;
      // Only the three link buttons change the screen, and never under a running send.
      bool allowed = (s == "choose" && (stage == Stage::ready || stage == Stage::done)) ||
                     (s == "start" && stage == Stage::failed);
      if (!allowed) return http::sendJsonError(res, 409, "not now");
      mover_.setStage(s == "choose" ? Stage::choose : Stage::start);
    }
    return http::sendJson(res, 200, json{{"ok", true}});
  }

  std::function<void()> op;
  if (what == "prepare") {
    // The address is set right away, before the queued prepare runs.
    if (j.contains("address")) mover_.setAddress(text("address"));
    op = [this] { mover_.prepare(); };
  } else if (what == "choose") {
    // A tile names a folder of the home folder; nothing else may be named from the page.
    std::string name = text("folder");
    // The name must exactly match one of these five, so the page cannot reach any other folder
    // under home.
    static const char* tiles[] = {"Desktop", "Pictures", "Documents", "Downloads", "Movies"};
    bool ok = false;
    for (const char* t : tiles) ok = ok || name == t;
    if (!ok) return http::sendJsonError(res, 400, "bad folder");
    auto folder = options_.home / name;
    op = [this, folder] { mover_.choose(folder); };
  } else if (what == "pick") {
    // The picker runs on the worker thread; a missing picker or a cancel leaves the choice
    // unchanged.
    op = [this] {
      if (!options_.pickFolder) return;
      if (auto folder = options_.pickFolder()) mover_.choose(*folder);
    };
  } else if (what == "photos") {
    op = [this] { mover_.choosePhotos(); };
  } else if (what == "start") {
    op = [this] { mover_.start(); };
  } else if (what == "tryAgain") {
    op = [this] { mover_.tryAgain(); };
  } else if (what == "freeUp") {
    op = [this] { mover_.freeUp(); };
  } else {
    return http::sendJsonError(res, 400, "bad request");
  }
  // run refuses while an operation is running, which the page sees as 409 "busy".
  if (!run(std::move(op))) return http::sendJsonError(res, 409, "busy");
  http::sendJson(res, 200, json{{"ok", true}});
}

}  // namespace mac
