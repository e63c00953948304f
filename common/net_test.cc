/*
 * Checks address classification against tables of input text and expected results. The rows sit at
 * the borders of each range (one inside, one just outside), cover zones and both notations of
 * mapped IPv4, and include text that only looks like an address, such as a bracketed IPv6 address
 * or one with a port.
 */
#include "common/net.h"

#include <gtest/gtest.h>

namespace {

// A zone is accepted only after an address; a zone alone leaves nothing to parse.
TEST(AddressKind, TellsIPv4IPv6AndTextThatIsNoAddress) {
  struct Row {
    const char* text;
    AddressKind kind;
  } rows[] = {
      {"203.0.113.7", AddressKind::V4},
      {"0.0.0.0", AddressKind::V4},
      {"255.255.255.255", AddressKind::V4},
      {"2001:db8::1", AddressKind::V6},
      {"::", AddressKind::V6},
      {"::1", AddressKind::V6},
      {"2001:0db8:0000:0000:0000:ff00:0042:8329", AddressKind::V6},
      {"fe80::1%eth0", AddressKind::V6},
      {"fe80::1%12", AddressKind::V6},
      {"::ffff:203.0.113.7", AddressKind::V4InV6},
      {"::ffff:cb00:7107", AddressKind::V4InV6},
      {"", AddressKind::None},
      {"203.0.113", AddressKind::None},
      {"203.0.113.7.1", AddressKind::None},
      {"256.1.1.1", AddressKind::None},
      {"1.2.3.4 ", AddressKind::None},
      {"[2001:db8::1]", AddressKind::None},
      {"2001:db8::1::2", AddressKind::None},
      {"1:2:3:4:5:6:7:8:9", AddressKind::None},
      {"12345::1", AddressKind::None},
      {"example.com", AddressKind::None},
      {"%eth0", AddressKind::None},
  };
  for (const auto& row : rows) {
    // Each failure is tagged with the row's text, so it names the input that failed.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(addressKind(row.text), row.kind);
  }
}

TEST(PublicAddress, RefusesEveryRangeAHomeCannotBeReachedOn) {
  struct Row {
    const char* text;
    bool isPublic;
  } rows[] = {
      {"203.0.113.7", true},
      {"8.8.8.8", true},
      {"100.63.255.255", true},
      {"100.128.0.1", true},
      {"172.15.0.1", true},
      {"172.32.0.1", true},
      {"169.253.0.1", true},
      {"223.255.255.255", true},
      {"240.0.0.1", true},
      {"10.1.2.3", false},
      {"127.0.0.1", false},
      {"0.0.0.0", false},
      {"172.16.0.1", false},
      {"172.31.255.255", false},
      {"192.168.1.1", false},
      {"169.254.10.10", false},
      {"224.0.0.251", false},
      {"239.255.255.250", false},
      {"100.64.1.2", false},   // shared between homes
      {"100.127.0.1", false},
      {"2001:db8::1", true},
      {"2a00:1450:4001::200e", true},
      {"::2:1", true},
      {"::", false},
      {"::1", false},
      {"::ff", false},
      {"fc00::1", false},
      {"fd12:3456::1", false},
      {"fe80::1", false},
      {"fe80::1%eth0", false},
      {"febf::1", false},
      {"fec0::1", true},
      {"ff02::1", false},
      {"::ffff:203.0.113.7", true},  // an IPv4 address in IPv6 is judged as IPv4
      {"::ffff:192.168.1.1", false},
      {"::ffff:100.64.0.1", false},
      {"", false},
      {"not an address", false},
      {"203.0.113.7:8766", false},
  };
  // fec0::1 counts as public because only fe80::/10 is refused, and "::2:1" does too, because a
  // nonzero byte lies before the last.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A zone is dropped before judging, so "fe80::1%eth0" is refused like "fe80::1".
    EXPECT_EQ(isPublicAddress(row.text), row.isPublic);
  }
}

}  // namespace
