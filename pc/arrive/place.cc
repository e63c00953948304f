/*
 * Decides where arriving photos are saved and publishes that choice through app.places. makePlace
 * turns a chosen folder into root and day paths, and setPlace swaps them in under the state lock
 * and resets the have-set and index. loadPlace restores the choice from save-place.txt, and
 * placeHandler lets a person pick a new folder. roomFor and placeProblem turn a missing folder or
 * a nearly full drive into text for the person, and withoutPlace strips the save place from
 * messages before jsonErr sends them.
 */
#include "pc/arrive/place.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/app.h"

namespace {
constexpr int64_t kReserve = 52'428'800;  // room kept free beyond a file, 50 MiB
constexpr const char* kWaitMessage = "Wait until the current photos have finished arriving, then click Change.";

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Uses the local date, zero-padded as YYYY-MM-DD, so the day folder follows the computer's time
// zone.
std::string dayName(TimePoint now) {
  LocalTime t = localTime(now);
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", t.year, t.month, t.day);
  return buf;
}

}  // namespace

Place makePlace(const std::string& chosen, const fs::path& home, TimePoint now) {
  Place p;
  p.chosen = fromUtf8(chosen);
  if (chosen.empty()) {
    p.root = home / "Pictures" / "Pelorin";
  } else {
    fs::path c = p.chosen;
    // A trailing separator leaves filename empty, so the parent's name is used:
    // "/media/E/PELORIN/" gives "PELORIN", which matches case-blind and becomes root itself, while
    // "/media/E/Photos" gets "Pelorin" appended.
    fs::path last = c.filename();
    if (last.empty()) last = c.parent_path().filename();
    p.root = lower(toUtf8(last)) == "pelorin" ? c : c / "Pelorin";
  }
  p.day = p.root / dayName(now);
  return p;
}

std::optional<fs::path> placeFile(App& app) {
  auto dir = app.env.settingsDir();
  if (!dir) return std::nullopt;
  return *dir / "save-place.txt";
}

void setPlace(App& app, const std::string& chosen) {
  app.places.set(std::make_shared<Place>(makePlace(chosen, app.env.homeDir(), app.clock.now())));
  app.state.haveSet.reset();
  app.index.resetIndex();
}

void loadPlace(App& app) {
  std::string chosen;
  if (auto f = placeFile(app))
    if (auto text = readFileText(*f)) chosen = trimSpace(*text);
  // The file is read before the lock is taken, because setPlace needs the state lock held. A
  // missing settings folder or file leaves chosen empty, which selects the default place.
  std::lock_guard lock(app.state.mu);
  setPlace(app, chosen);
}

std::string placeProblem(const Place& place) {
  // Only the chosen folder is checked, not root, so a chosen folder without its Pelorin subfolder
  // is no problem.
  if (place.chosen.empty()) return {};
  std::error_code ec;
  if (fs::is_directory(place.chosen, ec)) return {};
  char buf[1024];
  std::snprintf(buf, sizeof buf,
                "The place you chose for your photos (%s) can't be found. If it's an external drive, plug it in. Or "
                "click Change and choose another place.",
                toUtf8(place.chosen).c_str());
  return buf;
}

std::string roomFor(App& app, int64_t size) {
  auto place = app.places.get();
  if (auto problem = placeProblem(*place); !problem.empty()) return problem;
  fs::path p = place->root;
  std::error_code ec;
  while (!fs::exists(p, ec) && p.has_parent_path() && p != p.parent_path()) p = p.parent_path();
  // Free space is asked of the nearest existing ancestor of root, since root may not have been
  // made yet.
  auto free = app.env.freeSpace(p);
  // No answer from the system counts as room. With exactly 52,428,800 bytes free, one byte needs
  // 52,428,801 and is refused.
  if (!free || static_cast<long double>(*free) >= static_cast<long double>(size) + kReserve) return {};
  return fullText(app);
}

std::string fullText(App& app) {
  return "The place your photos are saved (" + driveName(app.places.get()->root) +
         ") is full. Free up space, or click Change and choose another drive.";
}

fs::path logFileIn(const Place& place, const std::function<std::optional<fs::path>()>& settingsDir) {
  fs::path folder = place.root;
  // settingsDir is called only when the place has a problem; if it has no answer, the log stays in
  // root.
  if (!placeProblem(place).empty())
    if (auto s = settingsDir()) folder = *s;
  return folder / kLogName;
}

void jsonErr(App& app, http::Response& res, int code, std::string_view message) {
  app.log.logf("error %d: %s", code, message);
  // The person's folders are nobody else's business: paths in the answer are relative to the save place.
  http::sendJsonError(res, code, withoutPlace(app, std::string(message)));
}

std::string withoutPlace(App& app, std::string text) {
  std::string root = toUtf8(app.places.get()->root);
  if (root.empty()) return text;
  auto replaceAll = [&](const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement is never matched again.
    for (size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) text.replace(at, from.size(), to);
  };
  // Paths inside root become relative first. A bare root left over is then shown as its last name,
  // so "/media/E/Pelorin" alone becomes "Pelorin".
  replaceAll(root + "/", "");
  if (fs::path::preferred_separator == '\\') replaceAll(root + "\\", "");
  replaceAll(root, toUtf8(app.places.get()->root.filename()));
  return text;
}

void placeHandler(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::notFound(res);
    return;
  }
  auto now = app.clock.now();
  {
    std::lock_guard lock(app.state.mu);
    // Open uploads block a change only while something arrived within the last ten seconds. The
    // choosing flag keeps a second dialog from opening.
    bool busy = !app.state.uploads.empty() && isSet(app.state.lastActivity) &&
                now - app.state.lastActivity < std::chrono::seconds(10);
    if (busy || app.state.choosing) {
      http::sendJson(res, 200, {{"error", kWaitMessage}});
      return;
    }
    // The flag is set under the lock before the dialog opens, and every later return goes through
    // done, which clears it.
    app.state.choosing = true;
  }
  auto done = [&](const nlohmann::json& answer) {
    http::sendJson(res, 200, answer);
    std::lock_guard lock(app.state.mu);
    app.state.choosing = false;
  };

  std::string chosen;
  // default=1 skips the dialog and the write test, leaving chosen empty, so the default place is
  // saved and used.
  if (req.query("default") != "1") {
    auto picked = app.env.chooseFolder(kChoosePrompt);
    if (!picked || picked->empty()) {
      done({{"cancelled", "1"}});
      return;
    }
    chosen = *picked;
    // A throwaway file proves the folder is writable before the choice is stored, and it is
    // removed whatever the outcome.
    fs::path test = fromUtf8(chosen) / ".pelorin-write-test";
    bool ok = false;
    {
      std::ofstream out(test, std::ios::binary | std::ios::trunc);
      if (out) {
        out << "ok";
        out.flush();
        ok = static_cast<bool>(out);
      }
    }
    std::error_code ec;
    if (!ok) {
      fs::remove(test, ec);
      done({{"error", "Pelorin can't save in " + chosen + ". Choose another folder or drive."}});
      return;
    }
    fs::remove(test, ec);
  }
  // Failures to save the choice are ignored, and the new place still takes effect for this run.
  if (auto f = placeFile(app)) {
    (void)makeDirs(f->parent_path());
    (void)writeFileAtomic(*f, chosen, fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::path root;
  {
    std::lock_guard lock(app.state.mu);
    setPlace(app, chosen);
    // Root is read under the same lock that set it, so the logged and answered root is the one
    // just chosen.
    root = app.places.get()->root;
  }
  app.log.logf("photos will now be saved in %s", root);
  done({{"place", toUtf8(root)}});
}
