// The cryptography of sending from anywhere, shared by the receiver, the relay's companion client
// and the tests: X25519, HKDF-SHA-256, AES-256-GCM, the phone key and sealed bodies (in Base64).
// Every function is pure over bytes (no I/O, no globals but OpenSSL), so fuzzers can call them.
#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "common/base64.h"
#include "common/error.h"

namespace away {

// Fixed 13 ASCII bytes mixed into every phone key; the receiver and every phone share it.
inline constexpr std::string_view kAwaySalt = "pelorin-away1";
static_assert(kAwaySalt.size() == 13);

inline constexpr size_t kNonceSize = 12;
inline constexpr size_t kTagSize = 16;
inline constexpr size_t kKeySize = 32;

// Keys and sealed bodies travel as Base64 (common/base64.h).
using ::base64;
using ::base64Url;
using ::unbase64;
using ::unbase64Url;

struct KeyPair {
  std::string priv;  // 32 bytes
  std::string pub;   // 32 bytes
};
KeyPair newKeyPair();
// The public key of a 32-byte private key; nullopt when it is not one.
std::optional<std::string> publicKeyOf(std::string_view priv);
// X25519(priv, peerPub); fails on a key that is not 32 bytes or an all-zero result.
Result<std::string> x25519(std::string_view priv, std::string_view peerPub);
// HKDF with SHA-256 (extract and expand).
Result<std::string> hkdfSha256(std::string_view ikm, std::string_view salt, std::string_view info, size_t length);

// AES-256-GCM; the output of encrypt is ciphertext followed by the 16-byte tag.
Result<std::string> aesGcmEncrypt(std::string_view key, std::string_view nonce, std::string_view plain,
                                  std::string_view aad);
Result<std::string> aesGcmDecrypt(std::string_view key, std::string_view nonce, std::string_view cipherAndTag,
                                  std::string_view aad);

// The phone key: HKDF(X25519(priv, phonePub), salt, phoneId "|" homeId, 32).
Result<std::string> phoneKey(std::string_view priv, std::string_view phonePub, std::string_view phoneId,
                             std::string_view homeId);

// nonce | AES-256-GCM(plain) | tag, with a fresh random nonce.
std::string seal(std::string_view key, std::string_view plain, std::string_view aad);
// Opens a sealed body; "too short" under 28 bytes, "can't open" for anything else wrong.
Result<std::string> unseal(std::string_view key, std::string_view sealed, std::string_view aad);

// The additional data that binds a body to its request ("POST /chunk?id=1&off=0") and its reply.
std::string requestAad(std::string_view method, std::string_view uri);
std::string replyAad(std::string_view uri);

// Compares two byte strings in time that depends only on their lengths.
bool constantTimeEqual(std::string_view a, std::string_view b);

}  // namespace away
