/*
 * Tests the start-up helpers that keep the phone token and the computer code across runs in a
 * settings folder, and the addresses built from them. Each table row runs in its own temporary
 * folder, so a file one row writes never reaches the next.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "common/fsutil.h"
#include "pc/startup.h"
#include "tests/support/test_app.h"

namespace {

// Parent folders are created first because the temporary folder starts empty; binary mode keeps
// the stored text byte for byte, newlines included.
void writeFile(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Rows are judged after trimming: "abcdef123" has nine characters and is replaced, while "
// 0123456789\n" trims to ten and is kept.
TEST(StableToken, KeepsLongEnoughTokensAndReplacesShortOnes) {
  struct Row {
    const char* name;
    std::optional<std::string> stored;
    bool kept;
  } rows[] = {
      {"missing", std::nullopt, false},
      {"nine characters", "abcdef123", false},
      {"ten with white space", "  0123456789\n", true},
      {"twelve arbitrary", "XYZ!?xyz-_..", true},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::path file = dir.path() / "phone-link-code.txt";
    if (row.stored) writeFile(file, *row.stored);
    std::string token = stableToken(dir.path());
    if (row.kept) {
      EXPECT_EQ(token, trimSpace(*row.stored));
      EXPECT_EQ(*readFileText(file), *row.stored) << "a valid token is never rewritten";
    } else {
      // A replacement is ten lowercase hex digits, saved to the file with owner read and write
      // only.
      EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{10}"))) << token;
      EXPECT_EQ(*readFileText(file), token);
      EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    }
    // The second call must find what the first call kept or wrote.
    EXPECT_EQ(stableToken(dir.path()), token) << "the same token on the next run";
  }
}

TEST(StableToken, NoSettingsFolderGivesFreshTokensEachTime) {
  EXPECT_NE(stableToken(std::nullopt), stableToken(std::nullopt));
}

TEST(StableCode, AcceptsSixDigitsOnly) {
  struct Row {
    const char* stored;
    bool kept;
  } rows[] = {{"012345", true}, {" 654321\n", true}, {"123456/", true}, {"12345", false}, {"1234567", false},
              {"12a456", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.stored);
    TempDir dir;
    writeFile(dir.path() / "computer-code.txt", row.stored);
    std::string code = stableCode(dir.path(), "computer-code.txt");
    if (row.kept) {
      // The expected value is the trimmed text cut to six characters, so " 654321\n" gives
      // "654321" and "123456/" gives "123456".
      EXPECT_EQ(code, trimSpace(row.stored).substr(0, 6));
    } else {
      ASSERT_EQ(code.size(), 6u);
      // A fresh code is at least 100000, so it never starts with 0, though a stored "012345" is
      // kept.
      EXPECT_GE(std::stoi(code), 100000);
      EXPECT_EQ(*readFileText(dir.path() / "computer-code.txt"), code);
    }
  }
}

TEST(StableCode, FreshCodesAreAlwaysSixDigits) {
  // Two hundred draws give a leading zero a fair chance to show if fresh codes could have one.
  for (int i = 0; i < 200; ++i) {
    std::string c = stableCode(std::nullopt, "computer-code.txt");
    ASSERT_TRUE(std::regex_match(c, std::regex("[1-9][0-9]{5}"))) << c;
  }
}

TEST(Addresses, AreBuiltFromLanPortTokenAndCode) {
  TestApp t;
  t.app->lan = "192.168.1.20";
  t.app->port = 8765;
  t.app->token = "0123456789";
  t.app->code = "123456";
  buildAddresses(*t.app);
  EXPECT_EQ(t.app->phoneURL, "http://192.168.1.20:8765/p/0123456789/");
  EXPECT_EQ(t.app->pcURL, "192.168.1.20:8765/123456");
  EXPECT_EQ(t.app->windowURL, "http://localhost:8765/");
}

}  // namespace
