// The receiver: wires the real parts together and starts them, in the order start-up needs.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "common/fsutil.h"
#include "common/http_server.h"
#include "common/net.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/routes.h"
#include "pc/app.h"
#include "pc/away/anywhere.h"
#include "pc/settings.h"
#include "pc/window/firewall.h"
#include "pc/window/housekeeping.h"
#include "pc/startup.h"
#include "pc/version.h"

int main(int argc, char** argv) {
  // The only place the receiver reads its environment.
  Settings settings = readSettings([](const char* name) { return std::getenv(name); });

  if (argc > 1 && std::string(argv[1]) == "--fix-firewall") {
    auto fixed = runFirewallFix(settings.port);
    if (!fixed) std::fprintf(stderr, "%s\n", fixed.error().text.c_str());
    return fixed ? 0 : 1;
  }

  // Declared in the order they are needed, so they go in reverse: the server (its connections
  // end first), the routes, then the App (its jobs stop and are joined), then the platform.
  std::unique_ptr<Env> env = newRealEnv(settings.port);
  App app(realClock(), *env);
  app.settings = settings;

  app.token = stableToken(app.env.settingsDir());
  if (!settings.testToken.empty()) app.token = settings.testToken;

  int standard = settings.port;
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
  http::RouteTable routes;
  auto server = http::Server::listen(standard);
  if (!server) server = http::Server::listen(0);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text.c_str());
    return 1;
  }
  app.port = (*server)->port();
  buildAddresses(app);
  registerRoutes(app, routes);
  wireServer(app, **server, routes);
  app.away.relayBase = settings.relayBase;
  startAway(app);
  app.jobs.start("auto exit", [&app](std::stop_token stop) { autoExit(app, stop); });
  printBanner(app);
  app.log.logf("started, phone address %s, port %d, version %s", app.phoneURL, app.port, kVersion);
  app.jobs.start("open window", [&app](std::stop_token stop) {
    if (app.clock.sleepFor(std::chrono::milliseconds(400), stop)) return;
    if (!app.env.openURL(app.windowURL)) printNoWindow();
  });

  Error err = (*server)->serve([&routes](http::Request& q, http::Response& r) { routes.serve(q, r); });
  std::fprintf(stderr, "%s\n", err.text.c_str());
  // Ends at once, as a quit does: a connection may be waiting on the person (a folder dialog).
  app.log.drain();
  app.env.exit(1);
  return 1;
}
