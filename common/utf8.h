#pragma once
#include <cstddef>
#include <string_view>

// At most maxBytes of s, cut between whole UTF-8 characters: when the cut would fall inside a
// character, it steps back to that character's start, so no half character is ever kept.
inline std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
