// The receiver: wires the real parts together and starts them, in the order start-up needs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "common/fsutil.h"
#include "common/http_server.h"
#include "common/net.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/routes.h"
#include "pc/app.h"
#include "pc/away/anywhere.h"
#include "pc/window/firewall.h"
#include "pc/window/housekeeping.h"
#include "pc/startup.h"
#include "pc/version.h"

int main(int argc, char** argv) {
  if (argc > 1 && std::string(argv[1]) == "--fix-firewall") {
    auto fixed = runFirewallFix();
    if (!fixed) std::fprintf(stderr, "%s\n", fixed.error().text.c_str());
    return fixed ? 0 : 1;
  }

  // Lives for the whole process: the server's threads and the watch use it until the process ends.
  static App* const theApp = new App(realClock(), realEnv());
  App& app = *theApp;

  app.token = stableToken(app.env.settingsDir());
  if (const char* t = std::getenv("AMBREL_TEST_TOKEN"); t && *t) app.token = t;

  int standard = standardPort();
  if (singleInstance(app, standard) == Handshake::SameVersionRunning) return 0;

  loadPlace(app);
  {
    std::lock_guard lock(app.state.mu);
    app.state.phonesSeen.clear();
    app.state.computersSeen.clear();
    app.state.windowLastSeen = app.clock.now();
  }
  app.code = stableCode(app.env.settingsDir(), "computer-code.txt");
  platform::keepAwake();
  removeOlderBuilds(app, platform::executablePath());
  {
    auto place = app.places.get();
    std::error_code ec;
    if (placeProblem(*place).empty() && !fs::exists(place->root / kLogName, ec))
      fs::rename(place->root / kOldLogName, place->root / kLogName, ec);
  }
  cleanPartials(app);
  std::fputs(consentNotice().c_str(), stdout);
  std::fflush(stdout);
  ensureFirewall(app);
  app.lan = lanIP();

  http::raiseOpenFileLimit();
  auto server = http::Server::listen(standard);
  if (!server) server = http::Server::listen(0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  app.port = (*server)->port();
  buildAddresses(app);
  static http::RouteTable routes;
  registerRoutes(app, routes);
  wireServer(app, **server, routes);
  app.away.relayBase = relayBaseFrom(std::getenv("PL_RELAY"));
  startAway(app);
  std::thread([&app] { autoExit(app); }).detach();
  printBanner(app);
  app.log.logf("started, phone address %s, port %d, version %s", app.phoneURL, app.port, kVersion);
  std::thread([&app] {
    app.clock.sleepFor(std::chrono::milliseconds(400));
    (void)app.env.openURL(app.windowURL);
  }).detach();

  Error err = (*server)->serve([](http::Request& q, http::Response& r) { routes.serve(q, r); });
  std::fprintf(stderr, "%s\n", err.text.c_str());
  return 1;
}
