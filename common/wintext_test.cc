/*
 * Checks UTF-16 conversion both ways, on paths and on broken text. Command-line quoting is checked
 * by splitting commandLine's output with a reference splitter, and by comparing quoteArg with
 * exact strings.
 */
#include "common/wintext.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(Utf16, PathsInAnyScriptSurviveTheRoundTrip) {
  struct Row {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } rows[] = {
      {"ascii", "C:\\Users\\ann\\Pictures", u"C:\\Users\\ann\\Pictures"},
      {"latin", "E:\\Fotos\\Åsa & Jörg", u"E:\\Fotos\\\u00C5sa & J\u00F6rg"},
      {"japanese", "D:\\写真\\家族", u"D:\\\u5199\u771F\\\u5BB6\u65CF"},
      // Beyond the basic plane: one emoji is two UTF-16 units, a surrogate pair.
      {"emoji", "Z:\\tmp\\写真 2024 📷\\Pelorin", u"Z:\\tmp\\\u5199\u771F 2024 \xD83D\xDCF7\\Pelorin"},
      {"empty", "", u""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(toUtf16(row.utf8), row.utf16);
    EXPECT_EQ(fromUtf16(row.utf16), row.utf8);
    // For well-formed text, a trip through both conversions returns the UTF-8 unchanged.
    EXPECT_EQ(fromUtf16(toUtf16(row.utf8)), row.utf8);
  }
}

TEST(Utf16, BrokenTextBecomesReplacementCharacters) {
  struct Row {
    const char* name;
    std::string utf8;
    std::u16string utf16;
  } rows[] = {
      {"stray continuation byte", "a\x80z", u"a\uFFFDz"},
      {"cut short at the end", "a\xE5\x86", u"a\uFFFD\uFFFD"},
      {"overlong slash", "\xC0\xAF", u"\uFFFD\uFFFD"},
      {"encoded surrogate", "\xED\xA0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each rejected byte becomes one U+FFFD unit, just as repairUtf8 does in UTF-8.
    EXPECT_EQ(toUtf16(row.utf8), row.utf16);
  }
  // A lone surrogate, which a Windows file name may hold, comes back as U+FFFD.
  EXPECT_EQ(fromUtf16(u"a\xD83D" u"b"), "a\xEF\xBF\xBD" "b");
  // A low surrogate with no high surrogate before it is lone as well.
  EXPECT_EQ(fromUtf16(u"\xDCF7"), "\xEF\xBF\xBD");
}

// Splits a command line as the C runtime and CommandLineToArgvW do for every argument after
// the program name.
std::vector<std::string> splitCommandLine(const std::string& line) {
  // A run of backslashes matters only before a quotation mark. There, half of the backslashes are
  // kept; an odd one left over makes the mark literal, and an even count lets the mark open or
  // close quoting. Anywhere else, the backslashes are kept as they are.
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Whitespace outside quotes only separates arguments, so trailing whitespace adds no empty
    // argument.
    if (i == line.size()) return out;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      size_t slashes = 0;
      while (i < line.size() && line[i] == '\\') ++slashes, ++i;
      if (i < line.size() && line[i] == '"') {
        arg.append(slashes / 2, '\\');
        if (slashes % 2) {
          arg.push_back('"');
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(slashes, '\\');
        // Unquoted whitespace ends the argument and is left for the skip at the top.
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg.push_back(line[i++]);
      }
    }
    // A quoted "" still pushes an empty argument, because the loop ran for its two marks.
    out.push_back(arg);
  }
}

TEST(CommandLine, EveryArgumentComesBackUnchanged) {
  std::vector<std::string> argv = {
      "plain",
      "",
      "two words",
      "C:\\Program Files\\Pelorin\\",
      "C:\\no-space\\trailing\\",
      "\\\\server\\share\\photos",
      "say \"hi\"",
      "a\\\"b",
      "ends in quote\"",
      "\\\"",
      "tab\there",
      "line\nbreak",
      "$r = @(Get-Thing | Where-Object { \"$($_.Direction)\" -eq 'Inbound' })\n'NEED'",
      "写真 📷",
  };
  // The items cover an empty argument, trailing backslashes with and without spaces, backslashes
  // before quotation marks, tabs and newlines (which also force quoting), and non-ASCII text
  // (which needs none).
  std::string line = commandLine(argv);
  EXPECT_EQ(splitCommandLine(line), argv) << line;
}

TEST(CommandLine, QuotesOnlyWhatNeedsIt) {
  struct Row {
    const char* arg;
    const char* quoted;
  } rows[] = {
      {"--app=http://localhost:8765/", "--app=http://localhost:8765/"},
      {"C:\\dir\\", "C:\\dir\\"},
      {"", "\"\""},
      {"C:\\Program Files\\", "\"C:\\Program Files\\\\\""},
      {"a \\b", "\"a \\b\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"x\\\"y", "\"x\\\\\\\"y\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.arg);
    // "C:\dir\" has no whitespace, so it passes unquoted with its trailing backslash as is. In
    // "x\"y", the one backslash is doubled and the quotation mark escaped.
    EXPECT_EQ(quoteArg(row.arg), row.quoted);
  }
}

}  // namespace
