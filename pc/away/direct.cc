/*
 * Finds a free route by which phones away from home can reach this computer directly.
 * refreshDirect asks the router to forward a port and collects public IPv6 addresses of this
 * machine; startDirect runs the listener and a refresh loop. Results go into app.direct under its
 * lock, and directInfo reports them. The finder and interface lister are stored functions, filled
 * in only when unset, so they can be set beforehand.
 */
#include "pc/away/direct.h"

#include <cstdlib>
#include <thread>

#include "common/http_server.h"
#include "common/net.h"
#include "pc/app.h"

nlohmann::json directInfo(App& app) {
  std::lock_guard lock(app.direct.mu);
  nlohmann::json addrs = nullptr;
  if (!app.direct.addrs.empty()) addrs = app.direct.addrs;
  return {{"addrs", addrs}, {"note", app.direct.note}};
}

void refreshDirect(App& app) {
  int port;
  ServiceFinder finder;
  {
    // Port and finder are copied under the lock, so the slow router search runs without holding
    // it.
    std::lock_guard lock(app.direct.mu);
    port = app.direct.port;
    finder = app.direct.finder;
  }
  std::vector<std::unique_ptr<portMapper>> services;
  bool answered = false;
  // All three service types are searched and their services pooled, in the order listed.
  for (const char* kind : {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
                           "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    if (!finder) break;
    FoundServices found = finder(kind);
    // A search that returns services counts as answered even when its answered flag is false.
    answered = answered || found.answered || !found.services.empty();
    for (auto& s : found.services) services.push_back(std::move(s));
  }
  // No answer at all says nothing about the router (there may be none, or it did not answer in
  // time); only a router that answered without a port-mapping service does not allow it.
  std::string note;
  if (!answered)
    note = "no router answered the search for automatic port forwarding (UPnP)";
  else if (services.empty())
    note = "the router doesn't allow automatic port forwarding (UPnP)";
  std::vector<std::string> addrs;
  for (auto& svc : services) {
    auto ext = svc->getExternalIPAddress();
    if (!ext) continue;
    AddressKind kind = addressKind(*ext);
    if (kind == AddressKind::None) continue;
    // A non-public external address is noted as a shared provider address, and the next service is
    // tried.
    if (!isPublicAddress(*ext)) {
      note = "the internet provider shares one address between many homes";
      continue;
    }
    int mapped = 0;
    // Tries external ports 8766 to 8775 in turn, each forwarded to the listening port on app.lan,
    // and keeps the first one accepted.
    for (int p = 8766; p <= 8775 && !mapped; ++p)
      if (svc->addPortMapping("", p, "TCP", port, app.lan, true, "Pelorin", 3600)) mapped = p;
    if (!mapped) {
      note = "the router refused to forward a port";
      continue;
    }
    // IPv6 addresses are bracketed before the port, e.g. 2001:db8::1 with 8766 gives
    // "[2001:db8::1]:8766".
    addrs.push_back((kind == AddressKind::V4 ? *ext : "[" + *ext + "]") + ":" + std::to_string(mapped));
    note.clear();
    // One mapped address is enough, and its success clears any note left by earlier services.
    break;
  }
  std::function<std::vector<std::string>()> interfaces;
  {
    std::lock_guard lock(app.direct.mu);
    interfaces = app.direct.interfaceAddresses;
  }
  for (const auto& a : interfaces ? interfaces() : std::vector<std::string>{}) {
    if (addressKind(a) != AddressKind::V6) continue;
    // The zone suffix after '%' is cut off, e.g. "fe80::1%eth0" becomes "fe80::1".
    std::string bare = a.substr(0, a.find('%'));
    // IPv6 addresses need no forwarding, so they use the listening port itself.
    if (isPublicAddress(bare)) addrs.push_back("[" + bare + "]:" + std::to_string(port));
  }
  bool changed;
  {
    std::lock_guard lock(app.direct.mu);
    changed = app.direct.addrs != addrs;
    app.direct.addrs = addrs;
    app.direct.note = note;
  }
  // Logs only on change, so a refresh that finds the same addresses stays quiet.
  if (!changed) return;
  if (!addrs.empty()) {
    std::string list = "[";
    for (size_t k = 0; k < addrs.size(); ++k) list += (k ? " " : "") + addrs[k];
    app.log.logf("free route ready: phones away from home can try %v", list + "]");
  } else {
    app.log.logf("no free route (%s): phones away from home will use the relay", note);
  }
}

void startDirect(App& app, http::Handler sealed) {
  auto server = http::Server::listen(app.settings.directPort);
  // When the configured port cannot be used, any free port is taken.
  if (!server) server = http::Server::listen(0);
  if (!server) {
    app.log.logf("free route: can't listen: %v", server.error().text);
    return;
  }
  {
    std::lock_guard lock(app.direct.mu);
    app.direct.port = (*server)->port();
    if (!app.direct.finder) app.direct.finder = realServiceFinder(app.settings.upnpDesc);
    if (!app.direct.interfaceAddresses) app.direct.interfaceAddresses = [] { return ::interfaceAddresses(); };
  }
  (*server)->setHeaderTimeout(std::chrono::seconds(20));
  // The server is held by shared_ptr, so the stop callback and serve use the same object; stopping
  // the job stops serving.
  app.jobs.start("free route server", [sealed = std::move(sealed), s = std::shared_ptr<http::Server>(std::move(*server))](std::stop_token st) {
    std::stop_callback stopServing(st, [&s] { s->stop(); });
    s->serve(sealed);
  });
  // The router is asked only while sending from anywhere is in use (a paired phone or an open
  // invite): someone who never uses it gets no port opened on their router.
  app.jobs.start("free route refresh", [&app](std::stop_token st) {
    while (!st.stop_requested()) {
      bool inUse;
      {
        std::lock_guard lock(app.away.mu);
        inUse = app.away.inUseLocked();
      }
      // While in use the router is asked every 1200 seconds, or sooner on a wake. Otherwise the
      // loop only checks every 60 seconds whether use has begun.
      if (inUse) {
        refreshDirect(app);
        app.away.directWake.wait(app.clock, std::chrono::seconds(1200), st);
      } else {
        app.away.directWake.wait(app.clock, std::chrono::seconds(60), st);
      }
    }
  });
}
