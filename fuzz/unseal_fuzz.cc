// Sealed bodies as phones send them, and the Base64 that carries keys while pairing: any bytes.
// Input: one byte giving the length of the additional data, a 32-byte key, the additional data,
// then the sealed body. Opening never crashes; what opens re-seals under its own nonce to exactly
// the bytes it came from; what is sealed opens again, and any one byte changed refuses it. The
// strict Base64 decoders give each text one decoding, which encodes back to that text.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/seal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto b = away::unbase64(in); b && away::base64(*b) != in) std::abort();
  if (auto b = away::unbase64Url(in); b && away::base64Url(*b) != in) std::abort();

  if (in.empty()) return 0;
  size_t aadLen = uint8_t(in[0]) % 64;
  in.remove_prefix(1);
  std::string key(in.substr(0, away::kKeySize));
  key.resize(away::kKeySize, '\0');
  in.remove_prefix(std::min(in.size(), away::kKeySize));
  std::string_view aad = in.substr(0, aadLen);
  in.remove_prefix(aad.size());
  std::string_view sealed = in;

  auto opened = away::unseal(key, sealed, aad);
  if (sealed.size() < away::kNonceSize + away::kTagSize) {
    if (opened || opened.error().text != "too short") std::abort();
  } else if (opened) {
    if (opened->size() != sealed.size() - away::kNonceSize - away::kTagSize) std::abort();
    auto again = away::aesGcmEncrypt(key, sealed.substr(0, away::kNonceSize), *opened, aad);
    if (!again || *again != sealed.substr(away::kNonceSize)) std::abort();
  }
  if (away::unseal(key.substr(1), sealed, aad)) std::abort();  // a key of the wrong size opens nothing

  std::string body = away::seal(key, sealed, aad);
  auto back = away::unseal(key, body, aad);
  if (!back || *back != sealed) std::abort();
  size_t at = sealed.size() % body.size();
  body[at] = char(body[at] ^ (1 + uint8_t(aadLen)));
  if (away::unseal(key, body, aad)) std::abort();
  return 0;
}
