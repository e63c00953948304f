/*
 * Drives refreshDirect once per table row against a scripted router finder and a fixed interface
 * list, then checks the address list and note it publishes. Each row gives, for every router
 * service, its external address and the first port it forwards. The rows cover port conflicts,
 * shared or unusable external addresses, a second service, and public IPv6 interfaces. An address
 * the router maps is published with the external port, while an interface address carries the
 * listener port 4321 set on the state.
 */
#include "pc/away/direct.h"

#include <gtest/gtest.h>

#include "tests/support/test_app.h"

namespace {

// A router service that reports one external address and forwards external ports from `firstFree` on.
class FakeMapper : public portMapper {
 public:
  FakeMapper(std::string external, int firstFree) : external_(std::move(external)), firstFree_(firstFree) {}
  Result<void> addPortMapping(const std::string&, int externalPort, const std::string&, int, const std::string&, bool,
                              const std::string&, int) override {
    // Any external port below firstFree is refused as a conflict. The "first ports taken" row
    // therefore expects 8766 through 8768 to be refused and 8769 to be published, and the row with
    // 9000 expects no address and the refused note.
    if (externalPort < firstFree_) return fail("ConflictInMappingEntry", ErrorKind::Refused);
    return {};
  }
  Result<std::string> getExternalIPAddress() override {
    // An empty external address reads as a failed query: the "no address" row expects neither an
    // address nor a note from it.
    if (external_.empty()) return fail("no answer");
    return external_;
  }

 private:
  std::string external_;
  int firstFree_;
};

// The rows expect the same note for a 100.64 address and a 192.168 address, and an IPv6 external
// address in brackets. From the interfaces they expect only the global IPv6 ones, with any zone
// suffix dropped, and the note for no answer kept even when such an address was found.
TEST(RefreshDirect, PublishesTheRoutersPublicAddressAndThePublicIPv6Interfaces) {
  const std::string kNoAnswer = "no router answered the search for automatic port forwarding (UPnP)";
  const std::string kUpnp = "the router doesn't allow automatic port forwarding (UPnP)";
  const std::string kShared = "the internet provider shares one address between many homes";
  const std::string kRefused = "the router refused to forward a port";
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, int>> routers;  // external address, first port it forwards
    std::vector<std::string> interfaces;
    std::vector<std::string> addrs;
    std::string note;
    bool answeredEmpty = false;  // a router answered every search with no port-mapping service
  } rows[] = {
      {"public IPv4", {{"203.0.113.7", 0}}, {}, {"203.0.113.7:8766"}, ""},
      {"first ports taken", {{"203.0.113.7", 8769}}, {}, {"203.0.113.7:8769"}, ""},
      {"every port refused", {{"203.0.113.7", 9000}}, {}, {}, kRefused},
      {"shared address", {{"100.64.1.2", 0}}, {}, {}, kShared},
      {"a second router", {{"192.168.1.1", 0}}, {}, {}, kShared},
      {"no address", {{"", 0}}, {}, {}, ""},
      {"not an address", {{"router.example", 0}}, {}, {}, ""},
      {"public IPv6 from the router", {{"2001:db8::7", 0}}, {}, {"[2001:db8::7]:8766"}, ""},
      {"the next service", {{"100.64.1.2", 0}, {"198.51.100.4", 0}}, {}, {"198.51.100.4:8766"}, ""},
      {"no router, public IPv6 interfaces",
       {},
       {"203.0.113.9", "::ffff:203.0.113.9", "fe80::1%eth0", "fd00::2", "::1", "2a00:1450::1", "2001:db8::5%eth1"},
       {"[2a00:1450::1]:4321", "[2001:db8::5]:4321"},
       kNoAnswer},
      {"no router", {}, {}, {}, kNoAnswer},
      {"a router without port forwarding", {}, {}, {}, kUpnp, true},
      {"a router without port forwarding, public IPv6", {}, {"2a00:1450::1"}, {"[2a00:1450::1]:4321"}, kUpnp, true},
      {"both", {{"203.0.113.7", 0}}, {"2a00:1450::1"}, {"203.0.113.7:8766", "[2a00:1450::1]:4321"}, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestApp t;
    {
      std::lock_guard lock(t.app->direct.mu);
      t.app->direct.port = 4321;
      // Services are offered only for WANIPConnection:1; a search for any other kind returns none.
      // Such a search counts as answered only when the row says a router answered empty, which is
      // what tells the no-UPnP note apart from the no-answer note.
      t.app->direct.finder = [&row](const std::string& kind) {
        FoundServices found;
        found.answered = row.answeredEmpty;
        if (kind == "urn:schemas-upnp-org:service:WANIPConnection:1") {
          for (const auto& [external, firstFree] : row.routers)
            found.services.push_back(std::make_unique<FakeMapper>(external, firstFree));
          found.answered = found.answered || !row.routers.empty();
        }
        return found;
      };
      t.app->direct.interfaceAddresses = [&row] { return row.interfaces; };
    }
    refreshDirect(*t.app);
    // Reads back under the same lock refreshDirect writes under.
    std::lock_guard lock(t.app->direct.mu);
    EXPECT_EQ(t.app->direct.addrs, row.addrs);
    EXPECT_EQ(t.app->direct.note, row.note);
  }
}

}  // namespace
