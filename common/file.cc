// The parts of File that are the same on every platform.
#include "common/file.h"

Result<void> File::pwriteAll(const void* data, size_t n, int64_t offset) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    auto w = pwrite(p, n, offset);
    if (!w) return std::unexpected(w.error());
    if (*w == 0) return std::unexpected(Error{"short write"});
    p += *w;
    n -= *w;
    offset += static_cast<int64_t>(*w);
  }
  return {};
}
