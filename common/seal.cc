/*
 * Seals bodies between phone and home using OpenSSL. X25519 key agreement and HKDF-SHA256 give a
 * shared key (phoneKey), and AES-256-GCM seals each body under it with a fresh random nonce. A
 * sealed body is the nonce followed by ciphertext and tag; unseal splits it and checks the tag.
 * requestAad and replyAad tie a body to its method and URI, and the same string must be given to
 * seal and unseal or opening fails.
 */
#include "common/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

#include "common/crypto.h"

namespace away {

namespace {
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PctxPtr = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// OpenSSL takes unsigned char pointers; the non-const form writes into a string already sized for
// the output.
const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* bytes(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }
}  // namespace

// Any wrong size gives nullopt. The public key is read into a 32-byte buffer, and the length
// OpenSSL reports must stay 32.
std::optional<std::string> publicKeyOf(std::string_view priv) {
  if (priv.size() != 32) return std::nullopt;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(priv), 32), EVP_PKEY_free);
  if (!key) return std::nullopt;
  std::string pub(32, '\0');
  size_t len = 32;
  if (EVP_PKEY_get_raw_public_key(key.get(), bytes(pub), &len) != 1 || len != 32) return std::nullopt;
  return pub;
}

KeyPair newKeyPair() {
  std::string priv = randomBytes(32);
  return {priv, *publicKeyOf(priv)};
}

// Both keys must be raw 32-byte X25519 keys, and every failure, a bad peer key included, gives the
// same "bad key" error.
Result<std::string> x25519(std::string_view priv, std::string_view peerPub) {
  if (priv.size() != 32 || peerPub.size() != 32) return fail("bad key", ErrorKind::Invalid);
  PkeyPtr mine(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(priv), 32), EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPub), 32), EVP_PKEY_free);
  if (!mine || !peer) return fail("bad key", ErrorKind::Invalid);
  PctxPtr ctx(EVP_PKEY_CTX_new(mine.get(), nullptr), EVP_PKEY_CTX_free);
  std::string out(32, '\0');
  size_t len = 32;
  // OpenSSL itself refuses an all-zero result; the check below keeps that true whatever it does.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != 32)
    return fail("bad key", ErrorKind::Invalid);
  // CRYPTO_memcmp compares without stopping early at the first differing byte.
  if (CRYPTO_memcmp(out.data(), std::string(32, '\0').data(), 32) == 0) return fail("bad key", ErrorKind::Invalid);
  return out;
}

// The salt, key and info sizes are cast to int for OpenSSL, and the derived length must come back
// unchanged or the call fails.
Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length) {
  PctxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr), EVP_PKEY_CTX_free);
  std::string out(length, '\0');
  size_t len = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), bytes(salt), int(salt.size())) != 1 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), bytes(ikm), int(ikm.size())) != 1 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), bytes(info), int(info.size())) != 1 ||
      EVP_PKEY_derive(ctx.get(), bytes(out), &len) != 1 || len != length)
    return fail("key derivation failed");
  return out;
}

Result<std::string> aesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain,
                                  std::string_view aad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return fail("bad key", ErrorKind::Invalid);
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // GCM output is as long as its input, so the buffer holds the ciphertext followed by the tag: 5
  // plain bytes give 5 + kTagSize.
  std::string out(plain.size() + kTagSize, '\0');
  int len = 0;
  // The AAD goes in with a null output before any plaintext; an empty AAD is skipped.
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1))
    return fail("encryption failed");
  // Large bodies go through in 1 GiB steps: the length argument is an int.
  size_t done = 0;
  while (done < plain.size()) {
    size_t step = std::min<size_t>(plain.size() - done, 1u << 30);
    if (EVP_EncryptUpdate(ctx.get(), bytes(out) + done, &len, bytes(plain) + done, int(step)) != 1)
      return fail("encryption failed");
    done += size_t(len);
  }
  // Final writes no data in GCM, but it must run before the tag can be read into the last kTagSize
  // bytes.
  if (EVP_EncryptFinal_ex(ctx.get(), bytes(out) + done, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, int(kTagSize), bytes(out) + plain.size()) != 1)
    return fail("encryption failed");
  return out;
}

Result<std::string> aesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                                  std::string_view aad) {
  if (key.size() != kKeySize || nonce.size() != kNonceSize) return fail("bad key", ErrorKind::Invalid);
  if (cipherAndTag.size() < kTagSize) return fail("too short", ErrorKind::Invalid);
  size_t n = cipherAndTag.size() - kTagSize;
  // The tag is the last kTagSize bytes; everything before it is ciphertext.
  std::string tag(cipherAndTag.substr(n));
  CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  std::string out(n, '\0');
  int len = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &len, bytes(aad), int(aad.size())) != 1))
    return fail("can't open", ErrorKind::Invalid);
  size_t done = 0;
  while (done < n) {
    size_t step = std::min<size_t>(n - done, 1u << 30);
    if (EVP_DecryptUpdate(ctx.get(), bytes(out) + done, &len, bytes(cipherAndTag) + done, int(step)) != 1)
      return fail("can't open", ErrorKind::Invalid);
    done += size_t(len);
  }
  // The tag must be set before DecryptFinal, which is where it is checked. On a mismatch the
  // decrypted bytes are dropped and only the error is returned.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, int(kTagSize), bytes(tag)) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), bytes(out) + done, &len) != 1)
    return fail("can't open", ErrorKind::Invalid);
  return out;
}

Result<std::string> phoneKey(std::string_view priv, std::string_view phonePub, std::string_view phoneId,
                             std::string_view homeId) {
  auto shared = x25519(priv, phonePub);
  if (!shared) return shared;
  // info joins the two ids with "|": phone "a" and home "b" give "a|b", so the same shared secret
  // yields a different key for a different pair of ids.
  std::string info(phoneId);
  info += '|';
  info += homeId;
  return hkdfSha256(*shared, kAwaySalt, info, kKeySize);
}

std::string seal(std::string_view key, std::string_view plain, std::string_view aad) {
  // A new nonce for every call, since GCM must never reuse a nonce under one key.
  std::string nonce = randomBytes(kNonceSize);
  auto body = aesGcmEncrypt(key, nonce, plain, aad);
  if (!body) return {};  // only with a key of the wrong size, which callers never hold
  return nonce + *body;
}

Result<std::string> unseal(std::string_view key, std::string_view sealed, std::string_view aad) {
  // An empty plaintext seals to exactly kNonceSize + kTagSize bytes, so that is the shortest input
  // that can open.
  if (sealed.size() < kNonceSize + kTagSize) return fail("too short", ErrorKind::Invalid);
  return aesGcmDecrypt(key, sealed.substr(0, kNonceSize), sealed.substr(kNonceSize), aad);
}

// GET and "/x" give "GET /x".
std::string requestAad(std::string_view method, std::string_view uri) {
  std::string s(method);
  s += ' ';
  s += uri;
  return s;
}

// "/x" gives "reply /x", which differs from the request's "GET /x", so a sealed request body does
// not open as a reply.
std::string replyAad(std::string_view uri) { return "reply " + std::string(uri); }

// Only the length is compared early; inputs of equal length are compared in constant time.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace away
