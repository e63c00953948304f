// The bundle folder name that carries the receiver's address.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// "Pelorin for Mac ADDRESS[ PORT] CODE.app/" for an IPv4 address (dotted, or IPv4-mapped IPv6);
// nothing for host names, other IPv6 addresses and anything that is not a plain port number.
std::optional<std::string> macBundleName(std::string_view host, std::string_view code);
