// The home router's port-mapping services, as the free route needs them (pc/away/upnp_*.cc).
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

// Finds the router services of one kind ("urn:schemas-upnp-org:service:WANIPConnection:2", ...).
using ServiceFinder = std::function<std::vector<std::unique_ptr<portMapper>>(const std::string& kind)>;
// The real finder: an SSDP search on the local network, or, when onlyDescription names a device
// description URL (PELORIN_UPNP_DESC), that device only (tests; nothing is multicast then).
ServiceFinder realServiceFinder(const std::string& onlyDescription);
