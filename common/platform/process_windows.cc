/*
 * Searches for a program the Windows way, adding ".exe" when the name has no extension.
 */
#include "common/fsutil.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"

namespace platform {

std::optional<fs::path> findOnPath(const std::string& name) {
  std::wstring w = win::wide(name);
  std::wstring buf(MAX_PATH, L'\0');
  // A first result too big for the buffer is the size needed; the second try uses it.
  for (int tries = 0; tries < 2; ++tries) {
    DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(n);
  }
  return std::nullopt;
}

}  // namespace platform
