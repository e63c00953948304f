/*
 * Tests for the sealing functions: X25519, HKDF and AES-GCM are each checked against fixed byte
 * vectors, then seal and unseal are run over a table of matching and mismatched additional data,
 * over short, damaged and foreign bodies, and over the two sides of the phone key derivation. The
 * two local helpers turn hex text into bytes and back, so expected values can be written as hex.
 */
#include "common/seal.h"

#include <gtest/gtest.h>

namespace {

// Takes two hex digits at a time, so an odd trailing digit is dropped; a non-hex pair makes
// std::stoi throw.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// Lowercase, high nibble first: the byte 0xA5 becomes "a5", matching how the expected strings are
// written.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

TEST(Crypto, X25519MatchesTheStandardsVector) {
  std::string a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  std::string b = unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
  EXPECT_EQ(hex(*away::publicKeyOf(a)), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(*away::publicKeyOf(b)), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach one
  // shared secret.
  auto k1 = away::x25519(a, *away::publicKeyOf(b));
  auto k2 = away::x25519(b, *away::publicKeyOf(a));
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(hex(*k1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*k1, *k2);
}

TEST(Crypto, X25519RefusesShortKeysAndTheAllZeroSecret) {
  std::string a = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  // A 31-byte peer key is refused.
  EXPECT_FALSE(away::x25519(a, std::string(31, '\x09')));
  // A 31-byte private key is refused as well.
  EXPECT_FALSE(away::x25519(a.substr(1), *away::publicKeyOf(a)));
  // The point of order one (u = 0) gives the all-zero secret.
  EXPECT_FALSE(away::x25519(a, std::string(32, '\0')));
}

TEST(Crypto, HkdfMatchesTheStandardsFirstCase) {
  // 42 bytes is more than one 32-byte SHA-256 block, so the expand step runs twice and cuts the
  // second block short.
  auto okm = away::hkdfSha256(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                              unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm);
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, AesGcmMatchesAPublishedVector) {
  std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  std::string iv = unhex("cafebabefacedbaddecaf888");
  std::string plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  std::string aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  auto out = away::aesGcmEncrypt(key, iv, plain, aad);
  ASSERT_TRUE(out);
  // 120 hex digits of plaintext are 60 bytes, and the expected 152 hex digits are 76 bytes: 60 of
  // ciphertext plus the 16-byte tag.
  EXPECT_EQ(hex(*out),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
            "bcc9f662"
            "76fc6ece0f4e1768cddf8853bb2d551b");
  auto back = away::aesGcmDecrypt(key, iv, *out, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, plain);
  std::string flipped = *out;
  // One flipped ciphertext bit must make the tag check fail, so decrypt returns an error rather
  // than altered text.
  flipped[3] ^= 1;
  EXPECT_FALSE(away::aesGcmDecrypt(key, iv, flipped, aad));
}

// One row: the additional data used to seal, the one used to open, and whether opening must
// succeed.
struct SealCase {
  const char* name;
  std::string aadSealed, aadOpened;
  bool opens;
};

TEST(Seal, BindsTheBodyToItsMethodAndUri) {
  std::string key(32, 'k');
  std::vector<SealCase> cases = {
      {"same request", away::requestAad("PUT", "/chunk?id=7&off=0"), away::requestAad("PUT", "/chunk?id=7&off=0"), true},
      {"other offset", away::requestAad("PUT", "/chunk?id=7&off=0"), away::requestAad("PUT", "/chunk?id=7&off=4194304"),
       false},
      {"other path", away::requestAad("POST", "/pair"), away::requestAad("POST", "/start"), false},
      {"other method", away::requestAad("POST", "/pair"), away::requestAad("PUT", "/pair"), false},
      {"request opened as reply", away::requestAad("POST", "/pair"), away::replyAad("/pair"), false},
      {"reply", away::replyAad("/finish?id=1"), away::replyAad("/finish?id=1"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string sealed = away::seal(key, "{\"name\":\"x\"}", c.aadSealed);
    // The 12-byte nonce, the 12 bytes of the JSON text and the 16-byte tag make 40.
    EXPECT_EQ(sealed.size(), 12 + 12 + 16u);
    auto opened = away::unseal(key, sealed, c.aadOpened);
    EXPECT_EQ(opened.has_value(), c.opens);
    if (opened) {
      EXPECT_EQ(*opened, "{\"name\":\"x\"}");
    }
  }
}

TEST(Seal, RefusesShortDamagedOrForeignBodies) {
  std::string key(32, 'k');
  std::string aad = away::replyAad("/log");
  // An empty plaintext seals to 12 + 16 = 28 bytes, the shortest body unseal accepts.
  std::string empty = away::seal(key, "", aad);
  EXPECT_EQ(empty.size(), 28u);
  EXPECT_EQ(*away::unseal(key, empty, aad), "");
  // One byte below the minimum is reported as "too short", not as a body that cannot be opened.
  auto shortOne = away::unseal(key, empty.substr(0, 27), aad);
  ASSERT_FALSE(shortOne);
  EXPECT_EQ(shortOne.error().text, "too short");
  // The same body under another key must not open.
  EXPECT_FALSE(away::unseal(std::string(32, 'j'), empty, aad));
  // Flipping any byte, whether in the nonce, the ciphertext or the tag, must stop the body
  // opening.
  for (size_t i = 0; i < empty.size(); ++i) {
    std::string damaged = empty;
    damaged[i] ^= 0x40;
    EXPECT_FALSE(away::unseal(key, damaged, aad)) << "byte " << i;
  }
  // Two seals of the same text differ: every body has a fresh nonce.
  EXPECT_NE(away::seal(key, "same", aad), away::seal(key, "same", aad));
}

TEST(Seal, PhoneAndReceiverDeriveTheSameKey) {
  auto home = away::newKeyPair();
  auto phone = away::newKeyPair();
  std::string id = "0E9F6A1C-1111-2222-3333-444455556666";
  std::string homeId(32, 'a');
  // The receiver uses its private key with the phone's public key, the phone the reverse; the
  // results must match.
  auto k1 = away::phoneKey(home.priv, phone.pub, id, homeId);
  auto k2 = away::phoneKey(phone.priv, home.pub, id, homeId);
  ASSERT_TRUE(k1 && k2);
  EXPECT_EQ(*k1, *k2);
  EXPECT_EQ(k1->size(), 32u);
  // Only homeId changes, which changes the HKDF info string and so the key.
  EXPECT_NE(*k1, *away::phoneKey(home.priv, phone.pub, id, std::string(32, 'b')));
}

}  // namespace
