/*
 * Checks cutUtf8 and repairUtf8 against tables of edge cases. It then encodes and decodes every
 * Unicode scalar value to confirm that appendUtf8 and nextCodePoint agree.
 */
#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// In "three-byte cut after two bytes", s[3] is 0x99, a continuation byte, so the cut steps back
// from 3 to 1 and keeps "x". When no character start is found, the cut steps back to 0 and keeps
// nothing.
TEST(Utf8, CutsOnlyBetweenWholeCharacters) {
  struct Row {
    const char* name;
    std::string text;
    size_t maxBytes;
    std::string want;
  } rows[] = {
      {"ascii", "abcdef", 4, "abcd"},
      {"ascii exact fit", "abcd", 4, "abcd"},
      {"shorter than the limit", "ab", 10, "ab"},
      {"empty", "", 3, ""},
      {"limit zero", "abc", 0, ""},
      {"two-byte cut in the middle", "a\xC3\xA9" "b", 2, "a"},
      {"two-byte exact fit", "a\xC3\xA9" "b", 3, "a\xC3\xA9"},
      {"three-byte cut after one byte", "x\xE5\x86\x99", 2, "x"},
      {"three-byte cut after two bytes", "x\xE5\x86\x99", 3, "x"},
      {"three-byte exact fit", "x\xE5\x86\x99y", 4, "x\xE5\x86\x99"},
      {"four-byte cut after three bytes", "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7", 7, "\xF0\x9F\x93\xB7"},
      {"four-byte cut at the first character", "\xF0\x9F\x93\xB7", 3, ""},
      {"four-byte exact fit", "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7", 8, "\xF0\x9F\x93\xB7\xF0\x9F\x93\xB7"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(cutUtf8(row.text, row.maxBytes), row.want);
  }
}

// U+FFFD, which each byte that is not text becomes.
#define R "\xEF\xBF\xBD"

// Bad input is rejected one byte at a time, so a bad sequence of n bytes gives n replacements. In
// "\xC0\xAF", C0 decodes to 0x2F, below its minimum of 0x80, and AF is then a stray continuation
// byte. In the last row, the first C3 fails because the byte after it is not a continuation, and
// decoding restarts at that byte.
TEST(Utf8, RepairKeepsWellFormedTextAndReplacesEachBadByte) {
  struct Row {
    const char* name;
    std::string text, want;
  } rows[] = {
      {"ascii with a nul", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two bytes, first and last", "\xC2\x80|\xDF\xBF", "\xC2\x80|\xDF\xBF"},
      {"three bytes, first and last", "\xE0\xA0\x80|\xEF\xBF\xBF", "\xE0\xA0\x80|\xEF\xBF\xBF"},
      {"four bytes, first and last", "\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF", "\xF0\x90\x80\x80|\xF4\x8F\xBF\xBF"},
      {"just below and above the surrogates", "\xED\x9F\xBF|\xEE\x80\x80", "\xED\x9F\xBF|\xEE\x80\x80"},
      {"U+FFFD itself stays", R, R},
      {"overlong two bytes", "\xC0\xAF|\xC1\xBF", R R "|" R R},
      {"overlong three bytes", "\xE0\x80\xAF|\xE0\x9F\xBF", R R R "|" R R R},
      {"overlong four bytes", "\xF0\x80\x80\xAF|\xF0\x8F\xBF\xBF", R R R R "|" R R R R},
      {"surrogates", "\xED\xA0\x80|\xED\xBF\xBF", R R R "|" R R R},
      {"past U+10FFFF", "\xF4\x90\x80\x80|\xF5\x80\x80\x80", R R R R "|" R R R R},
      {"five- and six-byte forms and FF", "\xF8\x88\x80\x80\x80|\xFC|\xFF", R R R R R "|" R "|" R},
      {"cut short at the end", "a\xE2\x82", "a" R R},
      {"four-byte cut short at the end", "\xF0\x9F\x93", R R R},
      {"a lead byte alone at the end", "a\xC3", "a" R},
      {"stray continuation bytes", "\x80" "a\xBF\xBF" "b", R "a" R R "b"},
      {"a lead byte followed by text", "\xE2(\xA1", R "(" R},
      {"good text resumes right after a bad byte", "\xC3\xC3\xA9", R "\xC3\xA9"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(repairUtf8(row.text), row.want);
  }
}

#undef R

// Covers over a million code points; ASSERT stops at the first mismatch instead of reporting every
// one.
TEST(Utf8, EveryCodePointEncodesAndDecodesToItself) {
  std::string buf;
  for (char32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    // The decoder rejects surrogates U+D800 to U+DFFF, so the loop jumps past them.
    if (cp == 0xD800) cp = 0xE000;
    buf.clear();
    appendUtf8(buf, cp);
    size_t i = 0;
    ASSERT_EQ(nextCodePoint(buf, i), cp);
    ASSERT_EQ(i, buf.size());
    // 0x7F, 0x7FF and 0xFFFF are the last values that fit in 1, 2 and 3 bytes.
    ASSERT_EQ(buf.size(), cp < 0x80 ? 1u : cp < 0x800 ? 2u : cp < 0x10000 ? 3u : 4u);
  }
}

}  // namespace
