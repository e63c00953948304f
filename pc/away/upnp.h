// The home router's port-mapping services, as the free route needs them (pc/away/upnp.cc, the
// same miniupnpc client on Linux and Windows).
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"

// One router service's port-mapping operations, named after the IGD actions.
class portMapper {
 public:
  virtual ~portMapper() = default;
  virtual Result<void> addPortMapping(const std::string& remoteHost, int externalPort, const std::string& protocol,
                                      int internalPort, const std::string& internalClient, bool enabled,
                                      const std::string& description, int leaseSeconds) = 0;
  virtual Result<std::string> getExternalIPAddress() = 0;
};

// What one search for a kind of router service found. A router that answered but offers none of
// that kind is told apart from no answer at all: only the first says the router does not allow
// port forwarding.
struct FoundServices {
  std::vector<std::unique_ptr<portMapper>> services;
  bool answered = false;  // some device answered the search and its description was read
};

// Finds the router services of one kind ("urn:schemas-upnp-org:service:WANIPConnection:2", ...).
using ServiceFinder = std::function<FoundServices(const std::string& kind)>;
// The real finder: an SSDP search on the local network, or, when onlyDescription names a device
// description URL (PELORIN_UPNP_DESC), that device only (tests; nothing is multicast then).
ServiceFinder realServiceFinder(const std::string& onlyDescription);
