/*
 * Classifies addresses given as text and picks this computer's LAN address. Each check parses the
 * text with any zone dropped, then unmaps an IPv4-mapped IPv6 address so that it is judged by the
 * IPv4 rules; addressKind alone looks at the form as written. chooseLanIP prefers the routed local
 * address and falls back to the interface addresses, then to loopback.
 */
#include "common/net.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>


namespace asio = boost::asio;

namespace {
// An address in text; an IPv6 zone ("%eth0") is dropped first, whatever the system knows of it.
std::optional<asio::ip::address> parse(const std::string& text) {
  boost::system::error_code ec;
  // With no '%', find gives npos and the whole text is kept; "%eth0" leaves an empty string, which
  // fails to parse.
  auto a = asio::ip::make_address(text.substr(0, text.find('%')), ec);
  if (ec) return std::nullopt;
  return a;
}

asio::ip::address unmapped(asio::ip::address a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a;
}

bool privateAddr(const asio::ip::address& a) {
  if (a.is_v4()) {
    auto b = a.to_v4().to_bytes();
    // Masking the second byte keeps 172.16 through 172.31: 31 & 0xf0 is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto b = a.to_v6().to_bytes();
  // Both fc and fd as first byte match, since 0xfd & 0xfe is 0xfc.
  return (b[0] & 0xfe) == 0xfc;
}
}  // namespace

bool isPrivateAddress(const std::string& text) {
  auto a = parse(text);
  return a && privateAddr(unmapped(*a));
}

bool isLoopbackAddress(const std::string& text) {
  auto a = parse(text);
  if (!a) return false;
  auto u = unmapped(*a);
  // Every 127.x address counts, not only 127.0.0.1.
  if (u.is_v4()) return u.to_v4().to_bytes()[0] == 127;
  return u.is_loopback();
}

AddressKind addressKind(const std::string& text) {
  auto a = parse(text);
  if (!a) return AddressKind::None;
  if (a->is_v4()) return AddressKind::V4;
  return a->to_v6().is_v4_mapped() ? AddressKind::V4InV6 : AddressKind::V6;
}

bool isPublicAddress(const std::string& text) {
  auto a = parse(text);
  if (!a) return false;
  auto u = unmapped(*a);
  if (privateAddr(u)) return false;
  if (u.is_v4()) {
    auto b = u.to_v4().to_bytes();
    if (b[0] == 127) return false;
    if (b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0) return false;
    if (b[0] == 169 && b[1] == 254) return false;                  // link-local
    if (b[0] >= 224 && b[0] <= 239) return false;                  // multicast
    if (b[0] == 100 && b[1] >= 64 && b[1] <= 127) return false;    // shared between homes
    return true;
  }
  auto b = u.to_v6().to_bytes();
  bool zero = true;
  // Only the first 15 bytes are checked, so "::", "::1" and "::ff" are all refused, whatever the
  // last byte is.
  for (int k = 0; k < 15; ++k) zero = zero && b[k] == 0;
  if (zero) return false;                                   // unspecified and loopback
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return false;  // fe80::/10
  if (b[0] == 0xff) return false;                           // multicast
  return true;
}

std::optional<std::string> routedLocalAddress() {
  try {
    asio::io_context io;
    asio::ip::udp::socket s(io);
    // Connecting a UDP socket only picks a route and a local address. Any failure throws and gives
    // nullopt.
    s.connect(asio::ip::udp::endpoint(asio::ip::make_address("192.168.1.1"), 9));
    return unmapped(s.local_endpoint().address()).to_string();
  } catch (...) {
    return std::nullopt;
  }
}

std::string chooseLanIP(const std::optional<std::string>& routed, const std::vector<std::string>& interfaces) {
  if (routed && isPrivateAddress(*routed)) return *routed;
  for (const auto& text : interfaces) {
    auto a = parse(text);
    if (!a) continue;
    auto u = unmapped(*a);
    // Only private IPv4 interface addresses are taken here, though a routed IPv6 one in fc00::/7
    // is accepted above.
    if (!u.is_v4() || !privateAddr(u)) continue;
    std::string s = u.to_string();
    if (s.starts_with("192.168.56.")) continue;
    return s;
  }
  return "127.0.0.1";
}

std::string lanIP() { return chooseLanIP(routedLocalAddress(), interfaceAddresses()); }
