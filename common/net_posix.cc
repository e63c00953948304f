// The POSIX parts of the network helpers: the interfaces' addresses and the computer's name.
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "common/net.h"

std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  // A failing getifaddrs gives an empty list, not an error.
  if (getifaddrs(&list) != 0) return out;
  for (auto* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    int fam = i->ifa_addr->sa_family;
    if (fam != AF_INET && fam != AF_INET6) continue;
    char host[NI_MAXHOST];
    // getnameinfo is given the exact size of the family's sockaddr.
    socklen_t len = fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (getnameinfo(i->ifa_addr, len, host, sizeof host, nullptr, 0, NI_NUMERICHOST) == 0) {
      std::string h = host;
      // A zone suffix is cut off, leaving the plain address.
      if (auto pct = h.find('%'); pct != std::string::npos) h.resize(pct);
      out.push_back(h);
    }
  }
  freeifaddrs(list);
  return out;
}

std::string hostName() {
  char buf[256] = {};
  // The zeroed last byte is never written, so a cut-off name stays terminated.
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}
