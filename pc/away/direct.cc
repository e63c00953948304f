#include "pc/away/direct.h"

#include <cstdlib>
#include <thread>

#include "common/http_server.h"
#include "common/net.h"
#include "pc/app.h"
#include "pc/away/tunnel.h"

nlohmann::json directInfo(App& app) {
  std::lock_guard lock(app.direct.mu);
  nlohmann::json addrs = nullptr;
  if (!app.direct.addrs.empty()) addrs = app.direct.addrs;
  return {{"addrs", addrs}, {"note", app.direct.note}};
}

namespace {}
// Parses dotted IPv4 into four bytes.
bool parseV4(const std::string& s, unsigned char out[4]) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    int v = 0, digits = 0;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      v = v * 10 + (s[i++] - '0');
      if (++digits > 3 || v > 255) return false;
    }
    out[parts++] = static_cast<unsigned char>(v);
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  return i == s.size();
}

// Parses IPv6 text (no zone) into sixteen bytes.
bool parseV6(std::string s, unsigned char out[16]) {
  if (auto pct = s.find('%'); pct != std::string::npos) s.resize(pct);
  std::vector<uint16_t> head, tail;
  bool gap = false;
  size_t i = 0;
  if (s.starts_with("::")) {
    gap = true;
    i = 2;
  }
  auto* cur = gap ? &tail : &head;
  while (i < s.size()) {
    size_t end = s.find(':', i);
    std::string part = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (part.find('.') != std::string::npos) {  // an embedded IPv4 tail
      unsigned char v4[4];
      if (end != std::string::npos || !parseV4(part, v4)) return false;
      cur->push_back(uint16_t(v4[0] << 8 | v4[1]));
      cur->push_back(uint16_t(v4[2] << 8 | v4[3]));
      break;
    }
    if (part.empty() || part.size() > 4) return false;
    for (char c : part)
      if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    cur->push_back(uint16_t(std::stoul(part, nullptr, 16)));
    if (end == std::string::npos) break;
    i = end + 1;
    if (i < s.size() && s[i] == ':') {
      if (gap) return false;
      gap = true;
      cur = &tail;
      ++i;
    }
  }
  size_t total = head.size() + tail.size();
  if (total > 8 || (!gap && total != 8) || (gap && total == 8)) return false;
  std::vector<uint16_t> all = head;
  all.resize(8 - tail.size(), 0);
  all.insert(all.end(), tail.begin(), tail.end());
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<unsigned char>(all[k] >> 8);
    out[2 * k + 1] = static_cast<unsigned char>(all[k] & 0xff);
  }
  return true;
}

static bool publicV4(const unsigned char a[4]) {
  if (a[0] == 10 || a[0] == 127) return false;
  if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0) return false;
  if (a[0] == 172 && (a[1] & 0xF0) == 16) return false;
  if (a[0] == 192 && a[1] == 168) return false;
  if (a[0] == 169 && a[1] == 254) return false;
  if (a[0] >= 224 && a[0] <= 239) return false;
  if (a[0] == 100 && a[1] >= 64 && a[1] <= 127) return false;
  return true;
}

bool publicIP(const std::string& address) {
  unsigned char v4[4];
  if (parseV4(address, v4)) return publicV4(v4);
  unsigned char v6[16];
  if (!parseV6(address, v6)) return false;
  bool mapped = true;
  for (int k = 0; k < 10; ++k) mapped = mapped && v6[k] == 0;
  if (mapped && v6[10] == 0xff && v6[11] == 0xff) return publicV4(v6 + 12);
  bool zero = true;
  for (int k = 0; k < 15; ++k) zero = zero && v6[k] == 0;
  if (zero) return false;                                         // unspecified and loopback
  if ((v6[0] & 0xFE) == 0xFC) return false;                       // fc00::/7
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return false;      // fe80::/10
  if (v6[0] == 0xFF) return false;                                // multicast
  return true;
}

void refreshDirect(App& app) {
  int port;
  ServiceFinder finder;
  {
    std::lock_guard lock(app.direct.mu);
    port = app.direct.port;
    finder = app.direct.finder;
  }
  std::vector<std::unique_ptr<portMapper>> services;
  for (const char* kind : {"urn:schemas-upnp-org:service:WANIPConnection:2", "urn:schemas-upnp-org:service:WANIPConnection:1",
                           "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    if (!finder) break;
    for (auto& s : finder(kind)) services.push_back(std::move(s));
  }
  std::string note = services.empty() ? "the router doesn't allow automatic port forwarding (UPnP)" : "";
  std::vector<std::string> addrs;
  for (auto& svc : services) {
    auto ext = svc->getExternalIPAddress();
    if (!ext) continue;
    unsigned char scratch[16];
    bool v4 = parseV4(*ext, scratch);
    if (!v4 && !parseV6(*ext, scratch)) continue;
    if (!publicIP(*ext)) {
      note = "the internet provider shares one address between many homes";
      continue;
    }
    int mapped = 0;
    for (int p = 8766; p <= 8775 && !mapped; ++p)
      if (svc->addPortMapping("", p, "TCP", port, app.lan, true, "Pelorin", 3600)) mapped = p;
    if (!mapped) {
      note = "the router refused to forward a port";
      continue;
    }
    addrs.push_back((v4 ? *ext : "[" + *ext + "]") + ":" + std::to_string(mapped));
    note.clear();
    break;
  }
  std::function<std::vector<std::string>()> interfaces;
  {
    std::lock_guard lock(app.direct.mu);
    interfaces = app.direct.interfaceAddresses;
  }
  for (const auto& a : interfaces ? interfaces() : std::vector<std::string>{}) {
    unsigned char v6[16], v4[4];
    if (parseV4(a, v4) || !parseV6(a, v6)) continue;
    bool mapped = true;
    for (int k = 0; k < 10; ++k) mapped = mapped && v6[k] == 0;
    if (mapped && v6[10] == 0xff && v6[11] == 0xff) continue;
    std::string bare = a.substr(0, a.find('%'));
    if (publicIP(bare)) addrs.push_back("[" + bare + "]:" + std::to_string(port));
  }
  bool changed;
  {
    std::lock_guard lock(app.direct.mu);
    changed = app.direct.addrs != addrs;
    app.direct.addrs = addrs;
    app.direct.note = note;
  }
  if (!changed) return;
  if (!addrs.empty()) {
    std::string list = "[";
    for (size_t k = 0; k < addrs.size(); ++k) list += (k ? " " : "") + addrs[k];
    app.log.logf("free route ready: phones away from home can try %v", list + "]");
  } else {
    app.log.logf("no free route (%s): phones away from home will use the relay", note);
  }
}

void startDirect(App& app) {
  int want = 8766;
  if (const char* p = std::getenv("PELORIN_DIRECT_PORT"); p && *p) want = std::atoi(p);
  auto server = http::Server::listen(want);
  if (!server) server = http::Server::listen(0);
  if (!server) {
    app.log.logf("free route: can't listen: %v", server.error().text);
    return;
  }
  {
    std::lock_guard lock(app.direct.mu);
    app.direct.port = (*server)->port();
    if (!app.direct.finder) app.direct.finder = realServiceFinder();
    if (!app.direct.interfaceAddresses) app.direct.interfaceAddresses = [] { return ::interfaceAddresses(); };
  }
  (*server)->setHeaderTimeout(std::chrono::seconds(20));
  std::thread([&app, s = std::shared_ptr<http::Server>(std::move(*server))] {
    s->serve([&app](http::Request& q, http::Response& r) { relayHandler(app, q, r); });
  }).detach();
  // The router is asked only while sending from anywhere is in use (a paired phone or an open
  // invite): someone who never uses it gets no port opened on their router.
  std::thread([&app] {
    for (;;) {
      bool inUse;
      {
        std::lock_guard lock(app.away.mu);
        inUse = app.away.inUseLocked();
      }
      if (inUse) {
        refreshDirect(app);
        app.away.directWake.wait(app.clock, std::chrono::seconds(1200));
      } else {
        app.away.directWake.wait(app.clock, std::chrono::seconds(60));
      }
    }
  }).detach();
}
