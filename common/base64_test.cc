/*
 * Tests the Base64 encoders and strict decoders against known pairs, against OpenSSL's encoder and
 * against texts that must be refused.
 */
#include "common/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <random>
#include <string>
#include <vector>

namespace {

// Every sextet once, in order: the whole alphabet of each variant.
const std::string kAllSextets(
    "\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
    "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf",
    48);

TEST(Base64, EncodesBothVariants) {
  struct Row {
    std::string bytes, standard, url;
  } rows[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {kAllSextets, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/",
       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"},
      {std::string("\0\xff\xfe", 3), "AP/+", "AP_-"},
  };
  // Each row must encode to both texts, and each text must decode back to the same bytes, covering
  // tails of zero, one and two bytes.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.standard);
    EXPECT_EQ(base64(row.bytes), row.standard);
    EXPECT_EQ(base64Url(row.bytes), row.url);
    EXPECT_EQ(unbase64(row.standard), row.bytes);
    EXPECT_EQ(unbase64Url(row.url), row.bytes);
  }
}

// The receiver wrote the thumbnail helper's requests with OpenSSL's encoder: the same
// bytes must still give the same text.
TEST(Base64, StandardMatchesOpenSsl) {
  std::mt19937 random(7);
  for (size_t n = 0; n < 300; ++n) {
    std::string bytes(n, '\0');
    for (auto& b : bytes) b = static_cast<char>(random());
    // EVP_EncodeBlock writes the padded text plus a terminating NUL and returns the length without
    // it, so the buffer gets one extra byte and is then cut to the returned length.
    std::string want(4 * ((n + 2) / 3) + 1, '\0');
    want.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                                                    reinterpret_cast<const unsigned char*>(bytes.data()),
                                                    static_cast<int>(n))));
    ASSERT_EQ(base64(bytes), want) << n << " bytes";
  }
}

TEST(Base64, RoundTripsAndRefusesWhatIsNotBase64) {
  for (std::string s : std::vector<std::string>{"", "f", "fo", "foo", "foob", "fooba", "foobar", std::string("\xff\xfe\x00\x01", 4)}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(*unbase64(base64(s)), s);
    EXPECT_EQ(*unbase64Url(base64Url(s)), s);
  }
  EXPECT_EQ(base64("foobar"), "Zm9vYmFy");
  EXPECT_EQ(base64("fo"), "Zm8=");
  EXPECT_EQ(base64Url(std::string("\xfb\xff", 2)), "-_8");
  // Standard decoding must refuse missing padding ("Zm8"), nonzero leftover bits ("Zm9=", where
  // '9' leaves 01), a third '=' ("Z==="), characters outside the alphabet and URL-safe characters.
  for (std::string bad : std::vector<std::string>{"Zm8", "Zm9=", "Z===", "Zm8*", "Zm 8=", "-_8="}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(unbase64(bad));
  }
  EXPECT_FALSE(unbase64Url("+/8"));
  // A lone unpadded character holds six bits, not a whole byte.
  EXPECT_FALSE(unbase64Url("A"));
}

}  // namespace
