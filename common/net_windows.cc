// The Windows parts of the network helpers: the adapters' addresses and the computer's name.
#include <winsock2.h>
#include <iphlpapi.h>
#include <ws2tcpip.h>

#include "common/net.h"

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  // On ERROR_BUFFER_OVERFLOW the call has set size to what it needs, and the buffer grows once
  // before the call is made again.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf(size);
  auto* aa = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, aa, &size) == ERROR_BUFFER_OVERFLOW) {
    buf.resize(size);
    aa = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data());
  }
  // Any other failure, including a second overflow, gives an empty list.
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, aa, &size) != NO_ERROR) return out;
  for (auto* a = aa; a; a = a->Next) {
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      char host[NI_MAXHOST];
      // Unlike the POSIX version, a zone suffix from getnameinfo is kept here.
      if (getnameinfo(u->Address.lpSockaddr, u->Address.iSockaddrLength, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) == 0)
        out.push_back(host);
    }
  }
  return out;
}

std::string hostName() {
  char buf[256] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
