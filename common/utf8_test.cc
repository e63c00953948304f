#include "common/utf8.h"

#include <gtest/gtest.h>

#include <string>

namespace {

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

}  // namespace
