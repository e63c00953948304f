// Hex, digests and random bytes: the one place the programs make them (OpenSSL underneath, but
// hexLower alone needs no crypto library and serves the Windows sender too).
#pragma once
#include <filesystem>
#include <string>
#include <string_view>

#include "common/error.h"

// Bytes as lower-case hex, two digits a byte.
inline std::string hexLower(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// n bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);
// The SHA-256 and SHA-1 digests of bytes, as lower-case hex.
std::string sha256Hex(std::string_view bytes);
std::string sha1Hex(std::string_view bytes);
// The SHA-256 digest of a file's content as lower-case hex, read a piece at a time.
Result<std::string> sha256FileHex(const std::filesystem::path& path);
