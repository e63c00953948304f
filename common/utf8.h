// UTF-8 as everything here reads it: strictly, with U+FFFD for each byte that is not text.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

inline constexpr char32_t kUtf8Replacement = 0xFFFD;

// The code point at s[i] (i < s.size()), advancing i past it. A byte that does not start
// well-formed UTF-8 (a stray continuation byte, an overlong form, a surrogate, a value past
// U+10FFFF, a sequence cut short) gives U+FFFD and advances i by that one byte only.
char32_t nextCodePoint(std::string_view s, size_t& i);
// Appends the UTF-8 form of cp (at most U+10FFFF).
void appendUtf8(std::string& out, char32_t cp);
// s with each byte that is not part of well-formed UTF-8 replaced by U+FFFD.
std::string repairUtf8(std::string_view s);

// At most maxBytes of s, cut between whole UTF-8 characters: when the cut would fall inside a
// character, it steps back to that character's start, so no half character is ever kept.
inline std::string_view cutUtf8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}
