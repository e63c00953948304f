// Addresses of this computer.
#pragma once
#include <optional>
#include <string>
#include <vector>

// The local address the system would use towards 192.168.1.1 (nothing is sent), if any.
std::optional<std::string> routedLocalAddress();
// The addresses of the system's interfaces, in the order the system lists them.
std::vector<std::string> interfaceAddresses();
// Picks the LAN address: the routed one when private, else the first private IPv4 interface
// address outside 192.168.56.x (virtual machines' host-only network), else "127.0.0.1".
std::string chooseLanIP(const std::optional<std::string>& routed, const std::vector<std::string>& interfaces);
std::string lanIP();
bool isPrivateAddress(const std::string& text);
bool isLoopbackAddress(const std::string& text);

// What an address in text is: dotted IPv4; IPv6, with or without a zone ("fe80::1%eth0"); IPv6
// that carries an IPv4 address ("::ffff:192.0.2.1"); or no address at all.
enum class AddressKind { None, V4, V6, V4InV6 };
AddressKind addressKind(const std::string& text);
// Public unless private (10/8, 172.16/12, 192.168/16, fc00::/7), loopback, link-local,
// unspecified, multicast, or shared between many homes by an internet provider (100.64/10). An
// IPv4 address carried in IPv6 counts as that IPv4 address; a zone is ignored.
bool isPublicAddress(const std::string& text);
std::string hostName();
