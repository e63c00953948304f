/*
 * Answers the per-user folders on Linux from the environment: HOME and the XDG base variables,
 * plus user-dirs.dirs for the named user folders. baseDir is the common root: settingsDir and
 * cacheDir add a product folder to it, and userFolder reads its file from the configuration base.
 * A variable that is set but empty counts as unset throughout.
 */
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
  // Only when both variables are missing is there nothing to build on; with HOME alone, baseDir
  // falls back to ~/.config.
  if (env("XDG_CONFIG_HOME").empty() && env("HOME").empty()) return std::nullopt;
  return baseDir(BaseDir::config) / "Haverly";
}

fs::path homeDir() {
  auto h = env("HOME");
  // Without HOME the root folder stands in, so callers always get an absolute path.
  return h.empty() ? fs::path("/") : fromUtf8(h);
}

fs::path cacheDir() { return baseDir(BaseDir::cache) / "Pelorin"; }

fs::path baseDir(BaseDir which) {
  struct Base {
    const char* var;
    const char* below;  // below home when the variable is not set
  };
  // Indexed by the enum's value, so the order must stay config, data, cache.
  static constexpr Base bases[] = {{"XDG_CONFIG_HOME", ".config"}, {"XDG_DATA_HOME", ".local/share"},
                                   {"XDG_CACHE_HOME", ".cache"}};
  const Base& b = bases[static_cast<int>(which)];
  if (auto x = env(b.var); !x.empty()) return fromUtf8(x);
  return homeDir() / b.below;
}

std::optional<fs::path> userFolder(std::string_view name) {
  // user-dirs.dirs lines: XDG_PICTURES_DIR="$HOME/Pictures"
  std::string key = name == "Pictures"    ? "XDG_PICTURES_DIR"
                    : name == "Videos"    ? "XDG_VIDEOS_DIR"
                    : name == "Desktop"   ? "XDG_DESKTOP_DIR"
                    : name == "Documents" ? "XDG_DOCUMENTS_DIR"
                                          : "";
  if (key.empty()) return std::nullopt;
  auto text = readFileText(baseDir(BaseDir::config) / "user-dirs.dirs");
  if (!text) return std::nullopt;
  size_t start = 0;
  while (start < text->size()) {
    size_t nl = text->find('\n', start);
    std::string line = trimSpace(std::string_view(*text).substr(start, nl - start));
    start = nl == std::string::npos ? text->size() : nl + 1;
    // Matching on the key plus "=" keeps a longer key with the same start, such as
    // XDG_PICTURESX_DIR, from matching. The first line with the key decides, even when its value
    // is refused.
    if (!line.starts_with(key + "=")) continue;
    std::string v = line.substr(key.size() + 1);
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    // Example: with HOME=/home/n, "$HOME/Schreibtisch" becomes "/home/n/Schreibtisch".
    if (v.starts_with("$HOME")) v = toUtf8(homeDir()) + v.substr(5);
    if (v.empty() || v.front() != '/') return std::nullopt;
    // The home folder itself ("$HOME/", as the user-dirs tool writes it) means switched off.
    if ((fs::path(v) / "").lexically_normal() == (homeDir() / "").lexically_normal()) return std::nullopt;
    return fromUtf8(v);
  }
  return std::nullopt;
}

}  // namespace platform
