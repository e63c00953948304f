/*
 * Serves the window's local endpoints: the polled status JSON, the desktop page with its
 * placeholders filled, and the QR image of the phone address. It also opens the storage folder and
 * serves stored files. statusObject reads and updates shared state, including the speed samples
 * and the window's last-seen time, so status holds the state lock around it.
 */
#include "pc/window/status.h"

#include <cstdio>

#include "common/fsutil.h"
#include "common/reply.h"
#include "common/text.h"
#include "pc/app.h"
#include "pc/away/anywhere.h"
#include "pc/handlers.h"
#include "pc/arrive/names.h"
#include "pc/version.h"
#include "pc/window/qr.h"

namespace embedded {
std::string_view desktopPage();
}

using namespace std::chrono_literals;

std::string lastAt(TimePoint lastActivity) {
  if (!isSet(lastActivity)) return {};
  LocalTime t = localTime(lastActivity);
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02d%02d", t.hour, t.minute);
  return buf;
}

int64_t idleFor(TimePoint lastActivity, TimePoint now) {
  if (!isSet(lastActivity)) return 0;
  // duration_cast truncates, so 9.999 s gives 9.
  return std::chrono::duration_cast<std::chrono::seconds>(now - lastActivity).count();
}

namespace {
int64_t countSince(const std::map<std::string, TimePoint>& seen, TimePoint now, Duration window) {
  int64_t n = 0;
  for (const auto& [host, t] : seen)
    if (now - t < window) ++n;
  return n;
}

}  // namespace

nlohmann::json statusObject(App& app) {
  State& s = app.state;
  TimePoint now = app.clock.now();
  // Every status build marks the window as seen, which holds off the automatic exit.
  s.windowLastSeen = now;
  bool active = !s.uploads.empty() && isSet(s.lastActivity) && now - s.lastActivity < 10s;

  // A burst restarts the speed counter at 0; samples from before it would read as a negative (or
  // too low) speed, so they are dropped and the speed builds up again from the new burst's samples.
  std::erase_if(s.samples, [&](const sample& x) { return x.burst != s.burst; });
  s.samples.push_back({now, s.speedCounter, s.burst});
  while (s.samples.size() > 2 && now - s.samples.front().t > 4s) s.samples.erase(s.samples.begin());
  double speed = 0;
  if (active && s.samples.size() >= 2) {
    double elapsed = std::chrono::duration<double>(now - s.samples.front().t).count();
    // Speed is the count gained since the oldest kept sample over that sample's age, and stays 0
    // under half a second. A sample at count 0 followed by five 1 MiB pieces 600 ms apart gives 5
    // MiB over 3 s.
    if (elapsed > 0.5) speed = static_cast<double>(s.speedCounter - s.samples.front().b) / elapsed;
  }

  auto place = app.places.get();
  nlohmann::json recent = nullptr;
  if (!s.recent.empty()) {
    recent = nlohmann::json::array();
    for (const auto& d : s.recent) recent.push_back({{"name", d.Name}, {"rel", d.Rel}, {"size", d.Size}, {"at", d.At}});
  }
  // Picking lasts under 15 minutes from the picker opening, and only while no upload is open.
  bool picking = isSet(s.pickerOpenedAt) && now - s.pickerOpenedAt < 900s && s.uploads.empty();
  int64_t pickingFor = picking ? std::chrono::duration_cast<std::chrono::seconds>(now - s.pickerOpenedAt).count() : 0;

  // nlohmann::json stores object keys sorted, so the reply lists them alphabetically whatever the
  // order written here.
  return {
      {"active", active},
      {"files", s.files},
      {"bytes", s.bytes},
      {"speed", speed},
      {"phones", countSince(s.phonesSeen, now, 600s)},
      {"computers", countSince(s.computersSeen, now, 120s)},
      {"place", toUtf8(place->root)},
      {"placeProblem", placeProblem(*place)},
      {"choosing", s.choosing},
      {"firewall", app.firewall.get()},
      {"recent", recent},
      {"version", kVersion},
      {"inProgress", static_cast<int64_t>(s.uploads.size())},
      {"skipped", s.skipped},
      {"lastAt", lastAt(s.lastActivity)},
      {"idleFor", idleFor(s.lastActivity, now)},
      {"picking", picking},
      {"pickingFor", pickingFor},
      {"away", awayStatus(app)},
  };
}

void status(App& app, http::Request&, http::Response& res) {
  std::lock_guard lock(app.state.mu);
  http::sendJson(res, 200, statusObject(app));
}

// Folder names may hold "&" or "<": the page gets them as text, never as markup.
static std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string fillDesktopPage(App& app, std::string_view page) {
  auto place = app.places.get();
  std::string out(page);
  std::error_code ec;
  // The old-folder button shows only when a folder of that name sits beside the root.
  bool oldThere = fs::is_directory(place->root.parent_path() / "Haverly", ec);
  replaceAll(out, "{{URL}}", htmlEscape(app.phoneURL));
  replaceAll(out, "{{DIR}}", htmlEscape(toUtf8(place->day)));
  // The version goes in unescaped; every other value is escaped for HTML.
  replaceAll(out, "{{VER}}", kVersion);
  replaceAll(out, "{{PCURL}}", htmlEscape(app.pcURL));
  replaceAll(out, "{{ROOT}}", htmlEscape(toUtf8(place->root)));
  replaceAll(out, "{{OLDHIDE}}", oldThere ? "" : "hidden");
  return out;
}

void desktopPage(App& app, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "text/html; charset=utf-8");
  res.body = fillDesktopPage(app, embedded::desktopPage());
}

void qrPNG(App& app, http::Request&, http::Response& res) {
  res.setHeader("Content-Type", "image/png");
  res.body = qrPngBytes(app.phoneURL, 512);
}

void openFolder(App& app, http::Request& req, http::Response& res) {
  if (req.method != "POST") {
    http::notFound(res);
    return;
  }
  res.status = 200;
  fs::path folder = app.places.get()->root;
  // old=1 targets the old folder beside the root instead. The 200 stands whatever making or
  // opening the folder returns.
  if (req.query("old") == "1") folder = folder.parent_path() / "Haverly";
  (void)makeDirs(folder);
  (void)app.env.openFolder(folder);
}

void localFile(App& app, http::Request& req, http::Response& res) {
  auto place = app.places.get();
  std::string r = req.query("r");
  // Without r, the cleaned name is looked up in today's folder; with r, the cleaned relative path
  // is looked up under the root.
  fs::path path = r.empty() ? place->day / fromUtf8(cleanName(req.query("n"))) : place->root / cleanRel(r);
  res.setHeader("Cache-Control", "max-age=3600");
  http::serveFile(req, res, path);
}

