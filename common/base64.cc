/*
 * Encodes bytes as Base64 text and decodes it back, in the standard alphabet with padding and in
 * the URL-safe one without. The four public functions only pick an alphabet and a padding rule for
 * the shared encode and decode. Decoding is strict, so each text has exactly one reading.
 */
#include "common/base64.h"

#include <array>
#include <cstdint>

namespace {

constexpr const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr const char* kUrl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16 | uint8_t(in[i + 1]) << 8 | uint8_t(in[i + 2]);
    for (int s = 18; s >= 0; s -= 6) out.push_back(alphabet[(v >> s) & 63]);
  }
  size_t rest = in.size() - i;
  if (rest) {
    // A tail of one or two bytes fills the top of a group: "fo" gives v = 0x666f00 and sextets 25,
    // 38 and 60, so "Zm8", then "=" when padded.
    uint32_t v = uint8_t(in[i]) << 16 | (rest == 2 ? uint8_t(in[i + 1]) << 8 : 0);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (rest == 2) out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> decode(std::string_view in, const char* alphabet, bool pad) {
  std::array<int, 256> value;
  value.fill(-1);
  // Every byte outside the alphabet, '=' included, stays -1 and fails the lookup below.
  for (int k = 0; k < 64; ++k) value[uint8_t(alphabet[k])] = k;
  if (pad) {
    if (in.size() % 4) return std::nullopt;
    size_t eq = 0;
    while (eq < 2 && eq < in.size() && in[in.size() - 1 - eq] == '=') ++eq;
    in.remove_suffix(eq);
  } else if (in.size() % 4 == 1) {
    return std::nullopt;
  }
  std::string out;
  out.reserve(in.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    int v = value[uint8_t(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(char((acc >> bits) & 0xff));
    }
  }
  // Leftover bits must be zero, so each text has exactly one decoding.
  if (bits >= 6 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string base64(std::string_view b) { return encode(b, kStd, true); }
std::string base64Url(std::string_view b) { return encode(b, kUrl, false); }
std::optional<std::string> unbase64(std::string_view t) { return decode(t, kStd, true); }
std::optional<std::string> unbase64Url(std::string_view t) { return decode(t, kUrl, false); }
