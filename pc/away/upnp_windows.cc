// The Windows build has no UPnP client yet: no router service is found, so the free route offers
// only public IPv6 addresses and the relay carries the rest.
#include "pc/away/upnp.h"

ServiceFinder realServiceFinder(const std::string&) {
  return [](const std::string&) { return std::vector<std::unique_ptr<portMapper>>{}; };
}
