// Finding the receiver: the route base from whatever the person typed, and the address from the
// record a browser keeps beside a downloaded file. Plain text functions, no state.
#pragma once
#include <string>
#include <string_view>

namespace wendrel {

// "http://a.b.c.d:port/c/CODE/" from any text holding the address the receiver shows, or "".
// Digit runs are read as decimal numbers (010 is ten, never octal eight).
std::string normalize(std::string_view typed);
// "host[:port]/CODE" from an http URL whose path begins /c/ and six digits, or "".
std::string fromURL(std::string_view url);
// The address from a Zone.Identifier stream's text: the first HostUrl= or ReferrerUrl= line
// that fromURL accepts, or "".
std::string addressFromZone(std::string_view text);

}  // namespace wendrel
