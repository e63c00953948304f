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
std::string hostName();
