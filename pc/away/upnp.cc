// The router's port-mapping services through miniupnpc, the same on Linux and on Windows (whose
// build links the static library made by scripts/build-windows-deps; sockets are started by Asio).
#include <miniupnpc/miniupnpc.h>
#include <miniupnpc/upnpcommands.h>

#include <cstdlib>

#include "pc/away/upnp.h"

namespace {

class UpnpService : public portMapper {
 public:
  UpnpService(std::string control, std::string type) : control_(std::move(control)), type_(std::move(type)) {}

  Result<void> addPortMapping(const std::string& remoteHost, int externalPort, const std::string& protocol,
                              int internalPort, const std::string& internalClient, bool, const std::string& description,
                              int leaseSeconds) override {
    int r = UPNP_AddPortMapping(control_.c_str(), type_.c_str(), std::to_string(externalPort).c_str(),
                                std::to_string(internalPort).c_str(), internalClient.c_str(), description.c_str(),
                                protocol.c_str(), remoteHost.empty() ? nullptr : remoteHost.c_str(),
                                std::to_string(leaseSeconds).c_str());
    if (r != UPNPCOMMAND_SUCCESS) return fail("AddPortMapping failed (" + std::to_string(r) + ")", ErrorKind::Refused);
    return {};
  }

  Result<std::string> getExternalIPAddress() override {
    char ip[64] = {0};
    int r = UPNP_GetExternalIPAddress(control_.c_str(), type_.c_str(), ip);
    if (r != UPNPCOMMAND_SUCCESS) return fail("GetExternalIPAddress failed (" + std::to_string(r) + ")");
    return std::string(ip);
  }

 private:
  std::string control_, type_;
};

// The service of that kind in one device description, if it has one; a description that was read
// marks the search as answered.
void fromDescription(const char* url, const std::string& kind, FoundServices& out) {
  UPNPUrls urls{};
  IGDdatas data{};
  char lan[64] = {0};
  if (!UPNP_GetIGDFromUrl(url, &urls, &data, lan, sizeof lan)) return;
  out.answered = true;
  if (kind == data.first.servicetype && urls.controlURL)
    out.services.push_back(std::make_unique<UpnpService>(urls.controlURL, kind));
  FreeUPNPUrls(&urls);
}

}  // namespace

ServiceFinder realServiceFinder(const std::string& onlyDescription) {
  return [onlyDescription](const std::string& kind) {
    FoundServices found;
    if (!onlyDescription.empty()) {
      fromDescription(onlyDescription.c_str(), kind, found);
      return found;
    }
    int err = 0;
    UPNPDev* list = upnpDiscoverDevice(kind.c_str(), 2000, nullptr, nullptr, 0, 0, 2, &err);
    for (UPNPDev* d = list; d; d = d->pNext) fromDescription(d->descURL, kind, found);
    freeUPNPDevlist(list);
    return found;
  };
}
