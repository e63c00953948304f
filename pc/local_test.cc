/*
 * Table tests for http::isLocalRequest and chooseLanIP. Each row gives a peer address and headers
 * along with the expected answer. Every request is then checked again over the non-TCP transports.
 */
#include <gtest/gtest.h>

#include "common/net.h"
#include "common/routes.h"
#include "tests/support/fake_request.h"

namespace {


TEST(IsLocal, NeedsLoopbackPeerLoopbackHostAndNoForeignSite) {
  // remote is the peer as "host:port" or bracketed IPv6, and local is the expected answer over
  // plain TCP.
  struct Row {
    const char* name;
    const char* remote;
    std::vector<http::Header> headers;
    bool local;
  } rows[] = {
      {"window on localhost", "127.0.0.1:5000", {{"Host", "localhost:8765"}}, true},
      {"handshake on 127.0.0.1", "127.0.0.1:5000", {{"Host", "127.0.0.1:8765"}}, true},
      {"IPv6 loopback", "[::1]:5000", {{"Host", "[::1]:8765"}}, true},
      {"other loopback address", "127.0.0.2:5000", {{"Host", "localhost"}}, true},
      {"same-origin fetch", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Origin", "http://localhost:8765"}}, true},
      {"same-origin marker", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", "same-origin"}}, true},
      {"another computer", "192.168.1.7:5000", {{"Host", "localhost:8765"}}, false},
      {"unparsable peer", "nonsense", {{"Host", "localhost:8765"}}, false},
      {"rebound name", "127.0.0.1:5000", {{"Host", "evil.example:8765"}}, false},
      {"LAN address as host", "127.0.0.1:5000", {{"Host", "192.168.1.20:8765"}}, false},
      {"no host", "127.0.0.1:5000", {}, false},
      {"foreign origin", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Origin", "http://evil.example"}}, false},
      {"other local port origin", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Origin", "http://localhost:3000"}}, false},
      {"null origin", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Origin", "null"}}, false},
      {"cross-site marker", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", "cross-site"}}, false},
      {"typed address marker", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", "none"}}, true},
      {"same-site marker without origin", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", "same-site"}}, false},
      {"empty marker", "127.0.0.1:5000", {{"Host", "localhost:8765"}, {"Sec-Fetch-Site", ""}}, false},
      {"userinfo after the port", "127.0.0.1:5000", {{"Host", "127.0.0.1:1@evil.example"}}, false},
      {"name after the port", "127.0.0.1:5000", {{"Host", "localhost:8765.evil.example"}}, false},
      {"empty port", "127.0.0.1:5000", {{"Host", "localhost:"}}, false},
      {"second colon", "127.0.0.1:5000", {{"Host", "localhost:80:81"}}, false},
      {"IPv6 loopback without port", "[::1]:5000", {{"Host", "[::1]"}}, true},
      {"IPv6 with junk", "[::1]:5000", {{"Host", "[::1]:80x"}}, false},
  };
  // Each row reuses one FakeRequest, and only its transport changes between checks.
  for (const auto& row : rows) {
    // The trace names the failing row in the test output.
    SCOPED_TRACE(row.name);
    FakeRequest r;
    r.remote = row.remote;
    r.headers = row.headers;
    EXPECT_EQ(http::isLocalRequest(r), row.local);
    // The same request by any other way than TCP is never local.
    for (auto t : {http::Transport::Tls, http::Transport::Tunnel, http::Transport::Memory}) {
      r.transport = t;
      EXPECT_FALSE(http::isLocalRequest(r));
    }
  }
}

// The first argument is the address of the route, which may be absent. The second is the list of
// interface addresses.
TEST(LanIP, PrefersPrivateRouteThenPrivateInterfaceThenLoopback) {
  // A private route address is taken even when a private interface exists.
  EXPECT_EQ(chooseLanIP("192.168.1.20", {"10.0.0.5"}), "192.168.1.20");
  // With a public route, loopback and fd00::1 are passed over in favour of the interface 10.1.2.3.
  EXPECT_EQ(chooseLanIP("203.0.113.9", {"127.0.0.1", "::1", "fd00::1", "10.1.2.3"}), "10.1.2.3");
  // An IPv4-mapped interface address comes back in plain IPv4 form.
  EXPECT_EQ(chooseLanIP(std::nullopt, {"::ffff:172.20.0.4"}), "172.20.0.4");
  // When nothing qualifies, the answer falls back to 127.0.0.1.
  EXPECT_EQ(chooseLanIP("203.0.113.9", {"192.168.56.1"}), "127.0.0.1");
  EXPECT_EQ(chooseLanIP(std::nullopt, {"172.32.0.1", "8.8.8.8"}), "127.0.0.1");
  // An IPv6 route address in fd00::/8 is returned as it is.
  EXPECT_EQ(chooseLanIP("fd12::5", {}), "fd12::5");
}

}  // namespace
