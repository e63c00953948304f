/*
 * Start-up and background upkeep for the receiver. removeOlderBuilds deletes lower-numbered builds
 * beside the running executable, and cleanPartials deletes left-over ".partial" files from the
 * storage place. autoExit loops, calling autoExitCheck every 5 seconds; that check drops stale
 * uploads and decides whether to end the process. autoExitCheck takes the state lock itself, so
 * its callers must not hold it.
 */
#include "pc/window/housekeeping.h"

#include <cctype>

#include "common/fsutil.h"
#include "pc/app.h"
#include "pc/version.h"

using namespace std::chrono_literals;

namespace {
// Empty text is rejected, so a bare prefix with nothing after it never reaches std::stoi.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool endsWithPartial(const fs::path& p) { return toUtf8(p.filename()).ends_with(".partial"); }

// A day folder's name: four, two and two digits joined by "-".
bool isDayName(const std::string& s) {
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
  return true;
}

// Only files directly in dir are checked, never subfolders. A missing dir or a failed entry check
// leaves files in place, because every error goes to an error_code.
void removePartialsIn(const fs::path& dir) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (!entry.is_directory(e2) && endsWithPartial(entry.path())) fs::remove(entry.path(), e2);
  }
}
}  // namespace

void removeOlderBuilds(App& app, const std::optional<fs::path>& exe) {
  if (!exe) return;
  std::error_code ec;
  // The executable is compared by canonical path, falling back to plain normalisation when that
  // fails. This way a path such as dir/./name still matches its own directory entry and is
  // skipped.
  fs::path self = fs::weakly_canonical(*exe, ec);
  if (ec) self = exe->lexically_normal();
  for (const char* prefix : {"Haverly ", "Pelorin "}) {
    for (const auto& entry : fs::directory_iterator(exe->parent_path(), ec)) {
      std::string base = toUtf8(entry.path().filename());
      if (!base.starts_with(prefix)) continue;
      std::string n = base;
      // The part after the last dot is cut off, and then each prefix is stripped in turn. A name
      // carrying both prefixes before "7.exe" reduces to "7", while "3.9.exe" leaves "3.9", which
      // fails the digit test.
      if (auto dot = n.rfind('.'); dot != std::string::npos) n.resize(dot);
      if (n.starts_with("Haverly ")) n = n.substr(8);
      if (n.starts_with("Pelorin ")) n = n.substr(8);
      // Numbers longer than nine digits are skipped before std::stoi, which would throw on an
      // out-of-range value.
      if (!allDigits(n) || n.size() > 9 || std::stoi(n) >= kVersionNumber) continue;
      std::error_code e2;
      fs::path canon = fs::weakly_canonical(entry.path(), e2);
      if ((e2 ? entry.path().lexically_normal() : canon) == self) continue;
      if (fs::remove(entry.path(), e2) && !e2) app.log.logf("removed older build %s", base);
    }
  }
}

void cleanPartials(App& app) {
  // Nothing of this run is arriving yet, so every ".partial" file in a day folder (of any day: a
  // receiver may have run past midnight, or been left for days) or a sender folder is left over.
  auto place = app.places.get();
  std::error_code ec;
  removePartialsIn(place->day);
  for (const auto& top : fs::directory_iterator(place->root, ec)) {
    std::string name = toUtf8(top.path().filename());
    std::error_code e1;
    // Other day folders are scanned one level deep only; the current day was done above, so it is
    // skipped here.
    if (isDayName(name) && top.path() != place->day && top.is_directory(e1)) removePartialsIn(top.path());
    if (!name.starts_with("From ")) continue;
    std::error_code e2;
    for (auto it = fs::recursive_directory_iterator(top.path(), fs::directory_options::skip_permission_denied, e2);
         it != fs::recursive_directory_iterator(); it.increment(e2)) {
      if (e2) break;
      std::error_code e3;
      if (!it->is_directory(e3) && endsWithPartial(it->path())) fs::remove(it->path(), e3);
    }
  }
}

bool autoExitCheck(App& app) {
  std::lock_guard lock(app.state.mu);
  State& s = app.state;
  TimePoint now = app.clock.now();
  // Both limits are strict: exactly 120 s of quiet, or exactly 180 s since the window was seen,
  // does not yet count.
  bool quiet = !isSet(s.lastActivity) || now - s.lastActivity > 120s;
  bool windowGone = now - s.windowLastSeen > 180s;
  for (auto it = s.uploads.begin(); it != s.uploads.end();) {
    // An entry goes only after more than 6 hours untouched. Its f is reset before its tmp path is
    // removed, and erasing through the returned iterator keeps the loop valid.
    if ((it->second.f || it->second.test) && now - it->second.touched > 6h) {
      it->second.f.reset();
      std::error_code ec;
      fs::remove(it->second.tmp, ec);
      it = s.uploads.erase(it);
    } else {
      ++it;
    }
  }
  return quiet && windowGone;
}

void autoExit(App& app, std::stop_token stop) {
  // The loop runs while sleepFor returns false. Draining before exit gets the last line into the
  // file, and the return ends the thread where exit hands control back.
  while (!app.clock.sleepFor(5s, stop)) {
    if (autoExitCheck(app)) {
      app.log.logf("window closed, exiting");
      app.log.drain();
      app.env.exit(0);
      return;
    }
  }
}
