// The sender on Linux: XDG user folders, zenity or kdialog, a Chromium-family window, the
// download's origin from the attributes browsers write, the freedesktop Trash.
#include <sys/xattr.h>

#include <cstdlib>


#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "wendrel/address.h"
#include "wendrel/platform.h"
#include "wendrel/trash.h"

namespace wendrel {

namespace fs = std::filesystem;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

fs::path configHome() {
  if (auto x = env("XDG_CONFIG_HOME"); !x.empty()) return fromUtf8(x);
  return platform::homeDir() / ".config";
}

fs::path dataHome() {
  if (auto x = env("XDG_DATA_HOME"); !x.empty()) return fromUtf8(x);
  return platform::homeDir() / ".local" / "share";
}

std::string xattr(const fs::path& p, const char* name) {
  char buf[8192];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class LinuxPlatform : public SenderPlatform {
 public:
  fs::path home() override { return platform::homeDir(); }

  std::string knownFolder(const std::string& name) override {
    // user-dirs.dirs lines: XDG_PICTURES_DIR="$HOME/Pictures"
    std::string key = name == "Pictures"    ? "XDG_PICTURES_DIR"
                      : name == "Videos"    ? "XDG_VIDEOS_DIR"
                      : name == "Desktop"   ? "XDG_DESKTOP_DIR"
                      : name == "Documents" ? "XDG_DOCUMENTS_DIR"
                                            : "";
    if (key.empty()) return "";
    auto text = readFileText(configHome() / "user-dirs.dirs");
    if (!text) return "";
    size_t start = 0;
    while (start < text->size()) {
      size_t nl = text->find('\n', start);
      std::string line = trimSpace(std::string_view(*text).substr(start, nl - start));
      start = nl == std::string::npos ? text->size() : nl + 1;
      if (!line.starts_with(key + "=")) continue;
      std::string v = line.substr(key.size() + 1);
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      if (v.starts_with("$HOME")) v = toUtf8(platform::homeDir()) + v.substr(5);
      if (v.empty() || v.front() != '/') return "";
      // The home folder itself means the folder is switched off.
      if (fs::path(v).lexically_normal() == platform::homeDir().lexically_normal()) return "";
      return v;
    }
    return "";
  }

  Result<std::string> chooseFolder() override {
    return platform::chooseFolder("Choose a folder to move to the new computer");
  }

  void openWindow(const std::string& url) override { (void)platform::openURL(url, {900, 820}); }

  std::string addressFromDownload() override {
    auto exe = platform::executablePath();
    if (!exe) return "";
    for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"}) {
      std::string a = fromURL(xattr(*exe, name));
      if (!a.empty()) return a;
    }
    return "";
  }

  std::optional<fs::path> addressFile() override { return configHome() / "Pelorin" / "old-pc-address.txt"; }

  void recycle(const std::vector<fs::path>& paths) override {
    for (const auto& p : paths) (void)moveToTrash(p, dataHome());
  }

  Result<std::string> fileSha256(const fs::path& path) override { return sha256FileHex(path); }
};

}  // namespace

std::unique_ptr<SenderPlatform> realSenderPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace wendrel
