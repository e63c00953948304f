/*
 * Runs the library's file actions: a POST names files relative to the current place's root and
 * either sends them to the system bin or moves them to a folder the user picks, each as a
 * background job, while a GET returns progress. The handler claims app.act.running under the
 * action lock before anything else. From then on every path either hands the claim to a job, which
 * clears it and notifies ended when it finishes, or gives it back through endStart. Moves go
 * through moveFile, which renames when it can and otherwise copies through a partial file,
 * removing the source only after that.
 */
#include "pc/library/actions.h"

#include <cstdlib>
#include <memory>

#include "common/file.h"
#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/app.h"
#include "pc/arrive/names.h"

namespace {

// Upper bound on the POST body read, 64 MiB.
constexpr size_t kBodyLimit = 64 << 20;
constexpr size_t kCopyBuffer = 1 << 20;

// True only while uploads are open and the last activity was under 10 seconds ago; an unset time
// counts as not arriving.
bool arriving(App& app) {
  auto now = app.clock.now();
  std::lock_guard lock(app.state.mu);
  return !app.state.uploads.empty() && isSet(app.state.lastActivity) &&
         now - app.state.lastActivity < std::chrono::seconds(10);
}

// Uses symlink_status, so a dangling link counts as taken; an error reads as absent.
bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Copies to dst.partial by offset and checks the byte count against the size read first, so a
// source that changed length fails; then it renames without replacing and restores the
// modification time to the millisecond.
Result<void> copyThrough(const fs::path& src, const fs::path& dst) {
  std::error_code ec;
  auto size = fs::file_size(src, ec);
  if (ec) return fail(ec.message());
  auto mtime = fs::last_write_time(src, ec);
  if (ec) return fail(ec.message());
  auto in = File::open(src, File::Mode::Read);
  if (!in) return std::unexpected(in.error());
  fs::path partial = dst;
  partial += ".partial";
  auto out = File::open(partial, File::Mode::ReadWriteTruncate);
  if (!out) return std::unexpected(out.error());
  auto dropPartial = [&](Error e) -> Result<void> {
    (void)(*out)->close();
    std::error_code rec;
    fs::remove(partial, rec);
    return std::unexpected(std::move(e));
  };
  auto buf = std::make_unique_for_overwrite<char[]>(kCopyBuffer);
  int64_t copied = 0;
  for (;;) {
    auto n = (*in)->pread(buf.get(), kCopyBuffer, copied);
    if (!n) return dropPartial(n.error());
    if (*n == 0) break;
    if (auto w = (*out)->pwriteAll(buf.get(), *n, copied); !w) return dropPartial(w.error());
    copied += static_cast<int64_t>(*n);
  }
  (void)(*in)->close();
  if (copied != static_cast<int64_t>(size))
    return dropPartial(Error{"copied " + std::to_string(copied) + " of " + std::to_string(size) + " bytes"});
  // On the other drive for good before the source goes: a drive pulled out next must not lose it.
  if (auto s = (*out)->sync(); !s) return dropPartial(s.error());
  if (auto c = (*out)->close(); !c) return dropPartial(c.error());
  bool taken = false;
  // An existing dst is not overwritten, and on failure the partial file is removed.
  if (auto r = renameNoReplace(partial, dst, &taken); !r) {
    fs::remove(partial, ec);
    return r;
  }
  auto sys = std::chrono::file_clock::to_sys(mtime);
  (void)setFileTimesMs(dst, std::chrono::duration_cast<std::chrono::milliseconds>(sys.time_since_epoch()).count());
  return {};
}

// Keeps each file's place below root: root /r, file /r/2024/a.jpg and dest /d give /d/2024/a.jpg.
// Progress is published after every file, and at the end the job clears running and notifies
// ended.
void moveJob(App& app, fs::path root, fs::path dest, std::vector<fs::path> files) {
  int64_t moved = 0, failed = 0;
  for (const auto& src : files) {
    fs::path rel = src.lexically_relative(root);
    fs::path target = dest / rel;
    Result<void> r;
    // Up to 1000 tries; a failure not caused by the target name existing stops the loop at once.
    for (int tries = 0; tries < 1000; ++tries) {
      if (entryExists(target)) target = uniqueFree(target);
      r = moveFile(src, target);
      // Taken in the meantime: the next free name.
      if (r || !entryExists(target)) break;
    }
    if (!r) {
      app.log.logf("move: could not move %s: %v", rel.generic_string(), r.error());
      ++failed;
    } else {
      ++moved;
    }
    std::lock_guard lock(app.act.mu);
    app.act.done = moved + failed;
    app.act.failed = failed;
  }
  app.index.resetIndex();
  app.log.logf("move: %d photos moved to %s, %d could not be moved", moved, dest, failed);
  std::string msg = "Moved " + std::to_string(moved) + " to " + toUtf8(dest) + ".";
  if (failed)
    msg += " " + std::to_string(failed) + " could not be moved (is the drive full or unplugged?). They are still here.";
  std::lock_guard lock(app.act.mu);
  app.act.message = msg;
  app.act.running = false;
  app.act.ended.notify_all();
}

void recycleJob(App& app, std::vector<fs::path> files) {
  // Success is counted by which paths are gone afterwards, not by the returned error, so a partly
  // failed call still reports what moved.
  auto err = app.env.toRecycleBin(files);
  int64_t total = static_cast<int64_t>(files.size());
  int64_t moved = 0;
  for (const auto& f : files)
    if (!entryExists(f)) ++moved;
  app.index.resetIndex();
  app.log.logf("recycle bin: %d of %d photos moved there (%v)", moved, total,
               err ? std::string("<nil>") : err.error().text);
  std::string msg = "Moved " + std::to_string(moved) + " to the Recycle Bin. You can still get them back from there.";
  if (moved < total) msg += " " + std::to_string(total - moved) + " could not be moved and are still here.";
  std::lock_guard lock(app.act.mu);
  app.act.done = total;
  app.act.failed = total - moved;
  app.act.message = msg;
  app.act.running = false;
  app.act.ended.notify_all();
}

// Gives back the running claim when the handler stops before a job starts, so the next request is
// not refused as still working.
void endStart(App& app) {
  std::lock_guard lock(app.act.mu);
  app.act.running = false;
  app.act.message.clear();
  app.act.ended.notify_all();
}

}  // namespace

// Rename first; a taken name is an Exists error and nothing is copied. Any other rename failure,
// such as a move across drives, falls back to copying.
Result<void> moveFile(const fs::path& src, const fs::path& dst) {
  if (auto d = makeDirs(dst.parent_path()); !d) return d;
  if (!entryExists(src)) return fail("no such file: " + toUtf8(src), ErrorKind::NotFound);
  bool taken = false;
  if (renameNoReplace(src, dst, &taken)) return {};
  if (taken) return fail("rename " + toUtf8(src) + " " + toUtf8(dst) + ": file exists", ErrorKind::Exists);
  if (auto c = copyThrough(src, dst); !c) return c;
  std::error_code ec;
  // A remove that found nothing is reported as gone.
  if (!fs::remove(src, ec) || ec) return fail("remove " + toUtf8(src) + ": " + (ec ? ec.message() : "gone"));
  return {};
}

// Equal paths give "." and count as inside; paths with no relative form, such as ones on different
// drives, give an empty result and count as outside. Example: with folder /a, the path /a/b is
// inside, and /c (../c) is not.
bool inside(const fs::path& path, const fs::path& folder) {
  std::error_code ec;
  // Links resolved where they exist, so a link into the folder counts as inside it.
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) p = path.lexically_normal();
  fs::path f = fs::weakly_canonical(folder, ec);
  if (ec) f = folder.lexically_normal();
  fs::path rel = p.lexically_relative(f);
  if (rel.empty()) return false;
  auto first = *rel.begin();
  return first != "..";
}

nlohmann::ordered_json actionJson(App& app) {
  std::lock_guard lock(app.act.mu);
  return nlohmann::ordered_json{{"running", app.act.running}, {"done", app.act.done},   {"total", app.act.total},
                                {"failed", app.act.failed},   {"message", app.act.message}};
}

// Checks run in this order: nothing chosen gives 400, uploads still arriving give 409, a job
// already running gives 409; only then is running claimed. Non-string entries in files are
// ignored, and each path is joined under the current place's root through cleanRel.
void actionHandler(App& app, http::Request& req, http::Response& res) {
  if (req.method == "GET") {
    res.setHeader("Content-Type", "application/json");
    res.status = 200;
    res.body = actionJson(app).dump() + "\n";
    return;
  }
  std::string what;
  std::vector<std::string> listed;
  {
    auto body = req.readBody(kBodyLimit);
    nlohmann::json j;
    if (body) j = nlohmann::json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("files") && j["files"].is_array()) {
      for (const auto& f : j["files"])
        if (f.is_string()) listed.push_back(f.get<std::string>());
      if (j.contains("do") && j["do"].is_string()) what = j["do"].get<std::string>();
    }
    if (listed.empty()) return jsonErr(app, res, 400, "Nothing chosen.");
  }
  if (arriving(app)) return jsonErr(app, res, 409, "Wait until the photos have finished arriving, then try again.");
  {
    std::lock_guard lock(app.act.mu);
    if (app.act.running) return jsonErr(app, res, 409, "Still working on the last one. Wait a moment.");
    app.act.running = true;
  }
  fs::path root = app.places.get()->root;
  std::vector<fs::path> files;
  files.reserve(listed.size());
  for (const auto& r : listed) files.push_back(root / cleanRel(r));
  auto begin = [&](std::string message) {
    std::lock_guard lock(app.act.mu);
    app.act.done = 0;
    app.act.total = static_cast<int64_t>(files.size());
    app.act.failed = 0;
    app.act.message = std::move(message);
  };

  if (what == "bin") {
    begin("Moving to the Recycle Bin…");
    // The reply goes out before the job starts; the page follows progress through GET.
    http::sendJson(res, 200, {{"started", "1"}});
    // Both jobs go to their end: a move is never left half-done.
    app.jobs.start("recycle", [&app, files = std::move(files)](std::stop_token) mutable { recycleJob(app, std::move(files)); });
    return;
  }
  if (what == "move") {
    auto picked = app.env.chooseFolder(kMovePrompt);
    std::string dest = picked ? *picked : std::string();
    // Unattended runs name the destination themselves; the chooser is still shown first.
    if (!app.settings.choose.empty()) dest = app.settings.choose;
    // No folder was picked and no setting names one, so the claim is given back and the answer is
    // cancelled.
    if (dest.empty()) {
      endStart(app);
      http::sendJson(res, 200, {{"cancelled", "1"}});
      return;
    }
    fs::path to = fromUtf8(dest);
    // A destination within the library root is refused, since the job would move files into the
    // tree it is reading.
    if (inside(to, root)) {
      endStart(app);
      return jsonErr(app, res, 400,
                     "That folder is inside the Pelorin folder. Choose a folder somewhere else, like your external drive.");
    }
    begin("Moving…");
    http::sendJson(res, 200, {{"started", "1"}, {"to", dest}});
    app.jobs.start("move", [&app, root, to, files = std::move(files)](std::stop_token) mutable {
      moveJob(app, root, to, std::move(files));
    });
    return;
  }
  // Any other value of do.
  endStart(app);
  jsonErr(app, res, 400, "Unknown action.");
}

// POST only; the result of opening is ignored, and show=1 also reveals the file in its folder.
void openFileHandler(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::notFound(res);
    return;
  }
  fs::path full = app.places.get()->root / cleanRel(req.query("r"));
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) {
    http::notFound(res);
    return;
  }
  (void)app.env.openFile(full);
  if (req.query("show") == "1") app.env.showInFolder(full);
  res.status = 200;
}
