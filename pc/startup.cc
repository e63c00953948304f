/*
 * Starts up the receiver: stable secrets, the single-instance handshake, the printed banner, the
 * server limits, and the route table with the window's own handlers. stableToken and stableCode
 * reuse values saved in the settings folder, and buildAddresses joins them with app.lan and
 * app.port into the URLs that printBanner shows. wireServer applies the Settings limits and error
 * logging. registerRoutes then fills one table in which the window's routes are local-only and
 * refuse everyone else.
 */
#include "pc/startup.h"

#include <cstdio>
#include <cstdlib>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/crypto.h"
#include "common/fsutil.h"
#include "common/http_client.h"
#include "common/reply.h"
#include "pc/app.h"
#include "pc/away/anywhere.h"
#include "pc/routes/computer.h"
#include "pc/routes/icon.h"
#include "pc/routes/phone.h"
#include "pc/handlers.h"
#include "pc/library/tidy.h"
#include "pc/version.h"

namespace {
// Six digits with an optional trailing slash. It is used both for the short address and to check a
// saved code.
const std::regex kCodePath(R"(^/(\d{6})/?$)");
constexpr auto kSecretPerms = fs::perms::owner_read | fs::perms::owner_write;

void saveSetting(const fs::path& dir, const std::string& name, const std::string& value) {
  if (!makeDirs(dir)) return;
  (void)writeFileAtomic(dir / name, value, kSecretPerms);
}
}  // namespace

// Five random bytes in lower-case hex, a new value on each call.
std::string freshToken() { return hexLower(randomBytes(5)); }

// With no settings folder the token is new every run. A saved token is kept only if it has at
// least 10 characters after trimming; otherwise a new one replaces it on disk.
std::string stableToken(const std::optional<fs::path>& settings) {
  if (!settings) return freshToken();
  if (auto text = readFileText(*settings / "phone-link-code.txt")) {
    std::string t = trimSpace(*text);
    if (t.size() >= 10) return t;
  }
  std::string t = freshToken();
  saveSetting(*settings, "phone-link-code.txt", t);
  return t;
}

std::string stableCode(const std::optional<fs::path>& settings, const std::string& fileName) {
  if (settings) {
    if (auto text = readFileText(*settings / fileName)) {
      std::smatch m;
      // The "/" prefix lets the saved text go through the same pattern as a typed path, so
      // "123456" or "123456/" are accepted and anything else is replaced.
      std::string c = "/" + trimSpace(*text);
      if (std::regex_match(c, m, kCodePath)) return m[1].str();
    }
  }
  std::string r = randomBytes(4);
  // Four random bytes in big-endian order make an unsigned 32-bit number.
  uint32_t n = (static_cast<uint32_t>(static_cast<unsigned char>(r[0])) << 24) |
               (static_cast<uint32_t>(static_cast<unsigned char>(r[1])) << 16) |
               (static_cast<uint32_t>(static_cast<unsigned char>(r[2])) << 8) |
               static_cast<uint32_t>(static_cast<unsigned char>(r[3]));
  // Always six digits: n % 900000 lies in 0..899999, so n = 0 gives 100000, n = 899999 gives
  // 999999, and n = 900000 wraps to 100000.
  std::string code = std::to_string(n % 900000 + 100000);
  if (settings) saveSetting(*settings, fileName, code);
  return code;
}

// Asks whatever listens on the port for /local/status. No reply or a non-200 answer counts as none
// there. The same version gets the browser opened on it. Any other version is sent a quit and
// given 1.5 seconds, longer than the 300 ms pause in quitHandler.
Handshake singleInstance(App& app, int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  http::ClientRequest q;
  q.url = base + "/local/status";
  q.timeout = std::chrono::milliseconds(1500);
  auto r = http::fetch(q);
  if (!r) return Handshake::NoneThere;
  std::string version;
  // Parsing without exceptions: a body that isn't JSON, or has no string "version", leaves version
  // empty, so it counts as another version.
  auto j = nlohmann::json::parse(r->body, nullptr, false);
  if (j.is_object() && j.contains("version") && j["version"].is_string()) version = j["version"].get<std::string>();
  if (r->status != 200) return Handshake::NoneThere;
  if (version == kVersion) {
    (void)app.env.openURL("http://localhost:" + std::to_string(port) + "/");
    return Handshake::SameVersionRunning;
  }
  http::ClientRequest quit;
  quit.method = "POST";
  quit.url = base + "/local/quit";
  quit.headers = {{"Content-Type", "text/plain"}};
  quit.timeout = std::chrono::milliseconds(1500);
  (void)http::fetch(quit);
  app.clock.sleepFor(std::chrono::milliseconds(1500));
  return Handshake::OtherToldToQuit;
}

void buildAddresses(App& app) {
  app.phoneURL = "http://" + app.lan + ":" + std::to_string(app.port) + "/p/" + app.token + "/";
  app.pcURL = app.lan + ":" + std::to_string(app.port) + "/" + app.code;
  app.windowURL = "http://localhost:" + std::to_string(app.port) + "/";
}

void printBanner(App& app) {
  std::string rule(46, '=');
  std::string text = rule + "\n" + "  Pelorin is running.\n" + "  Scan the QR code on screen with your phone.\n" +
                     "  Phone address: " + app.phoneURL + "\n" +
                     "  Old computer: open a web browser and type " + app.pcURL + "\n" +
                     "  Photos are saved to: " + toUtf8(app.places.get()->day) + "\n" + "  Close this window to stop.\n" +
                     rule + "\n";
  // Flushed at once, so the banner shows even when stdout is piped and so fully buffered.
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void printNoWindow() {
  std::fputs("  No window opens here (no screen or browser); phones and old computers can still send.\n", stdout);
  std::fflush(stdout);
}

void fixfwHandler(App& app, http::Request& req, http::Response& res) {
  res.status = 200;
  // Anything but POST gets the empty 200 without starting a repair.
  if (req.method != "POST") return;
  startFirewallRepair(app);
}

void quitHandler(App& app, http::Request& req, http::Response& res) {
  res.status = 200;
  if (req.method != "POST") return;
  app.log.logf("closed by the person");
  app.jobs.start("quit", [&app](std::stop_token stop) {
    // The pause lets this handler's 200 return first. If the App is being destroyed, stop ends the
    // pause and the job returns without exiting.
    if (app.clock.sleepFor(std::chrono::milliseconds(300), stop)) return;  // ending already
    app.log.drain();
    app.env.exit(0);
  });
}

void byeHandler(App& app, http::Request&, http::Response& res) {
  res.status = 200;
  std::lock_guard lock(app.state.mu);
  // Backdates the window's last sighting by 170 seconds, so anything measuring the window's
  // absence from windowLastSeen counts it as gone that long already.
  app.state.windowLastSeen = app.clock.now() - std::chrono::seconds(170);
}

void wireServer(App& app, http::Server& server, http::RouteTable& routes) {
  const Settings& s = app.settings;
  // Only limits given in the environment are applied; the others keep the server's own values.
  if (s.maxConnections) server.setMaxConnections(static_cast<size_t>(*s.maxConnections));
  if (s.bodyIdleMs) server.setBodyIdleTimeout(std::chrono::milliseconds(*s.bodyIdleMs));
  if (s.writeTimeoutMs) server.setWriteTimeout(std::chrono::milliseconds(*s.writeTimeoutMs));
  if (s.headerTimeoutMs) server.setHeaderTimeout(std::chrono::milliseconds(*s.headerTimeoutMs));
  server.setErrorHook([&app](const std::string& what) { app.log.logf("error 503: %s", what); });
  routes.setErrorHook([&app](const http::Request& req, int status, const std::string& what) {
    logRouteError(app.log, req, status, what);
  });
}

void registerRoutes(App& app, http::RouteTable& routes) {
  auto bind = [&app](AppHandler h) { return withApp(app, h); };
  // The window's own routes: only this computer's window may use them. Anyone else gets
  // "404 page not found", or an empty 200 where the window's beacons go.
  constexpr auto local = http::Access::LocalOnly;
  auto emptyOk = [](http::Request&, http::Response& r) { r.status = 200; };
  routes.addExact("/", bind(desktopPage), local);
  // Catch-all for paths no other route takes: a short code address is tried, and anything else is
  // a 404.
  routes.add("/", [&app](http::Request& q, http::Response& r) {
    if (!shortAddress(app, q, r)) http::notFound(r);
  });
  addComputerRoute(app, routes);
  addPhoneRoute(app, routes);
  addIconRoutes(routes);
  routes.add("/local/qr.png", bind(qrPNG), local);
  routes.add("/local/status", bind(status), local);
  routes.add("/local/open", bind(openFolder), local);
  // The extra handler is what outside callers get: an empty 200 rather than the 404 the other
  // window routes give.
  routes.add("/local/fixfw", bind(fixfwHandler), local, emptyOk);
  routes.add("/local/file", bind(localFile), local);
  routes.add("/local/place", bind(placeHandler), local);
  routes.add("/local/tidy", bind(tidyHandler), local);
  routes.add("/local/library", bind(libraryHandler), local);
  routes.add("/local/thumb", bind(thumbHandler), local);
  routes.add("/local/openfile", bind(openFileHandler), local);
  routes.add("/local/act", bind(actionHandler), local);
  routes.add("/local/quit", bind(quitHandler), local, emptyOk);
  routes.add("/local/bye", bind(byeHandler), local, emptyOk);
  routes.add("/local/away", bind(awayLocal), local);
}
