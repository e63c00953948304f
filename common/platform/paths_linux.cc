#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "common/fsutil.h"
#include "common/platform/paths.h"

namespace platform {

static std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::optional<fs::path> settingsDir() {
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) return fromUtf8(x) / "Haverly";
  if (auto h = env("HOME"); !h.empty()) return fromUtf8(h) / ".config" / "Haverly";
  return std::nullopt;
}

fs::path homeDir() {
  auto h = env("HOME");
  return h.empty() ? fs::path("/") : fromUtf8(h);
}

fs::path cacheDir() {
  if (auto x = env("XDG_CACHE_HOME"); !x.empty()) return fromUtf8(x) / "Pelorin";
  return homeDir() / ".cache" / "Pelorin";
}

std::optional<fs::path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return fs::path(std::string(buf, static_cast<size_t>(n)));
}

}  // namespace platform
