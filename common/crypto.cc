/*
 * Makes random bytes and SHA-256 or SHA-1 digests with OpenSSL, returning digests as lower-case
 * hex. A file is hashed in pieces read at rising offsets.
 */
#include "common/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdlib>
#include <memory>

#include "common/file.h"

std::string randomBytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    // Without a random source nothing secret can be made; carrying on would hand out guessable codes.
    std::abort();
  }
  return out;
}

namespace {
std::string digestHex(const EVP_MD* md, std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // There is no error result to return here, so a failure stops the program.
  if (EVP_Digest(bytes.data(), bytes.size(), out, &len, md, nullptr) != 1) std::abort();
  return hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
}
}  // namespace

std::string sha256Hex(std::string_view bytes) { return digestHex(EVP_sha256(), bytes); }
std::string sha1Hex(std::string_view bytes) { return digestHex(EVP_sha1(), bytes); }

Result<std::string> sha256FileHex(const std::filesystem::path& path) {
  // Pieces of 1 MiB keep memory bounded however large the file is.
  constexpr size_t kPiece = 1 << 20;
  auto f = File::open(path, File::Mode::Read);
  if (!f) return std::unexpected(f.error());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return fail("SHA-256 unavailable");
  // for_overwrite skips zeroing the buffer, since each read fills the part that is hashed.
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  int64_t off = 0;
  for (;;) {
    auto n = (*f)->pread(buf.get(), kPiece, off);
    if (!n) return std::unexpected(n.error());
    // A read of zero bytes ends the file, so an empty file gives the digest of no bytes.
    if (*n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.get(), *n) != 1) return fail("SHA-256 failed");
    off += static_cast<int64_t>(*n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), md, &len) != 1) return fail("SHA-256 failed");
  return hexLower(std::string_view(reinterpret_cast<const char*>(md), len));
}
