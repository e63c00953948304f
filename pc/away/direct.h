// The free route: a second listener that paired phones away from home may reach straight, a port
// forwarded on the home router through UPnP, and the public addresses to try. The direct-route
// lock (DirectState::mu) guards the port, addresses and note; it is taken last of all locks.
#pragma once
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http.h"
#include "pc/away/upnp.h"

struct App;

struct DirectState {
  std::mutex mu;  // the direct-route lock
  int port = 0;
  std::vector<std::string> addrs;
  std::string note;
  ServiceFinder finder;                                         // set once before start
  std::function<std::vector<std::string>()> interfaceAddresses;  // set once before start
};

// {"addrs": list or null, "note": text}, read under the direct-route lock.
nlohmann::json directInfo(App& app);
// Refreshes the router mapping and the address list once; logs only when the list changed.
void refreshDirect(App& app);
// Listens on the settings' direct port (PELORIN_DIRECT_PORT, default 8766) or any free port, serves the handler of sealed
// requests there (the one the relay tunnel serves too), and refreshes every 20 minutes while
// sending from anywhere is in use.
void startDirect(App& app, http::Handler sealed);
