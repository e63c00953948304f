#include "common/net.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/io_context.hpp>


namespace asio = boost::asio;

namespace {
std::optional<asio::ip::address> parse(const std::string& text) {
  boost::system::error_code ec;
  auto a = asio::ip::make_address(text, ec);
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
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  auto b = a.to_v6().to_bytes();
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
  if (u.is_v4()) return u.to_v4().to_bytes()[0] == 127;
  return u.is_loopback();
}

std::optional<std::string> routedLocalAddress() {
  try {
    asio::io_context io;
    asio::ip::udp::socket s(io);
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
    if (!u.is_v4() || !privateAddr(u)) continue;
    std::string s = u.to_string();
    if (s.starts_with("192.168.56.")) continue;
    return s;
  }
  return "127.0.0.1";
}

std::string lanIP() { return chooseLanIP(routedLocalAddress(), interfaceAddresses()); }
