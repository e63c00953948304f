// The sender on Linux: the download's origin from the attributes browsers write, the address
// file in the XDG configuration folder, the freedesktop Trash.
#include <sys/xattr.h>

#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/trash.h"
#include "wendrel/address.h"
#include "wendrel/platform.h"

namespace wendrel {

namespace fs = std::filesystem;

namespace {

// Reads one extended attribute into a fixed 8192-byte buffer. A missing attribute, an empty value
// or one too large for the buffer (getxattr then returns -1 with ERANGE) all give "".
std::string xattr(const fs::path& p, const char* name) {
  char buf[8192];
  ssize_t n = ::getxattr(p.c_str(), name, buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

class LinuxPlatform : public SystemSenderPlatform {
 public:
  std::string addressFromDownload() override {
    auto exe = platform::executablePath();
    if (!exe) return "";
    // The origin URL is tried before the referrer, and each goes through fromURL. The first
    // non-empty address wins, so the referrer is used only when the origin yields nothing.
    for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"}) {
      std::string a = fromURL(xattr(*exe, name));
      if (!a.empty()) return a;
    }
    return "";
  }

  std::optional<fs::path> addressFile() override {
    // A path is always returned, even before its folder exists; apiConnect creates the parent
    // folder before it writes the file.
    return platform::baseDir(platform::BaseDir::config) / "Pelorin" / "old-pc-address.txt";
  }

  void recycle(const std::vector<fs::path>& paths) override {
    (void)platform::moveAllToTrash(paths, platform::baseDir(platform::BaseDir::data), realClock().now());
  }

  Result<std::string> fileSha256(const fs::path& path) override { return sha256FileHex(path); }
};

}  // namespace

std::unique_ptr<SenderPlatform> realSenderPlatform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace wendrel
