/*
 * Checks hex and digests against known values, and checks that a file's digest equals the digest
 * of the same bytes in memory.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/crypto.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(Crypto, HexAndDigestsOfKnownBytes) {
  EXPECT_EQ(hexLower(std::string("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(hexLower(""), "");
  EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha1Hex("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST(Crypto, FileDigestReadsEveryPieceAndTellsAMissingFile) {
  TempDir dir;
  struct Row {
    const char* name;
    size_t size;
  } rows[] = {{"empty", 0}, {"one byte", 1}, {"exactly one piece", 1 << 20}, {"over three pieces", (3 << 20) + 7}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string content(row.size, '\0');
    // The pattern changes with position, so a piece read twice or out of order would give another
    // digest.
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 131 + i / 4096);
    auto path = dir.path() / row.name;
    std::ofstream(path, std::ios::binary) << content;
    auto h = sha256FileHex(path);
    ASSERT_TRUE(h) << h.error().text;
    EXPECT_EQ(*h, sha256Hex(content));
  }
  auto missing = sha256FileHex(dir.path() / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
}

}  // namespace
