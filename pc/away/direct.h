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

struct App;

// One router service's port-mapping operations, named after the IGD actions.
class portMapper {
 public:
  virtual ~portMapper() = default;
  virtual Result<void> addPortMapping(const std::string& remoteHost, int externalPort, const std::string& protocol,
                                      int internalPort, const std::string& internalClient, bool enabled,
                                      const std::string& description, int leaseSeconds) = 0;
  virtual Result<std::string> getExternalIPAddress() = 0;
};

// Finds the router services of one kind ("urn:schemas-upnp-org:service:WANIPConnection:2", ...).
using ServiceFinder = std::function<std::vector<std::unique_ptr<portMapper>>(const std::string& kind)>;
// The real finder: an SSDP search on the local network, or, when PELORIN_UPNP_DESC names a device
// description URL, that device only (tests; nothing is multicast then).
ServiceFinder realServiceFinder();

struct DirectState {
  std::mutex mu;  // the direct-route lock
  int port = 0;
  std::vector<std::string> addrs;
  std::string note;
  ServiceFinder finder;                                         // set once before start
  std::function<std::vector<std::string>()> interfaceAddresses;  // set once before start
};

bool parseV4(const std::string& s, unsigned char out[4]);
bool parseV6(std::string s, unsigned char out[16]);
// {"addrs": list or null, "note": text}, read under the direct-route lock.
nlohmann::json directInfo(App& app);
// Public unless private, loopback, link-local, unspecified, multicast or shared (100.64/10).
bool publicIP(const std::string& address);
// Refreshes the router mapping and the address list once; logs only when the list changed.
void refreshDirect(App& app);
// Listens on PELORIN_DIRECT_PORT (default 8766) or any free port, serves the relayed-request
// handler there, and refreshes every 20 minutes while sending from anywhere is in use.
void startDirect(App& app);
