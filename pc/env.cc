#include "pc/env.h"

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/fsutil.h"
#include "common/net.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "pc/library/actions.h"
#include "pc/window/firewall.h"

namespace {

class RealEnv final : public Env {
 public:
  std::optional<std::filesystem::path> settingsDir() override { return platform::settingsDir(); }
  std::filesystem::path homeDir() override { return platform::homeDir(); }
  std::string hostName() override { return ::hostName(); }
  std::optional<uint64_t> freeSpace(const std::filesystem::path& path) override { return platform::freeSpace(path); }

  Result<void> openURL(const std::string& url) override { return platform::openURL(url); }
  Result<std::string> chooseFolder(const std::string& prompt) override { return platform::chooseFolder(prompt); }
  Result<void> openFolder(const std::filesystem::path& folder) override {
    auto opened = platform::openInFileManager(folder);
    if (!opened) return opened;
    // Raising waits for the window to appear, so it happens on a thread of its own.
    std::thread([name = toUtf8(folder.filename())] { platform::bringFolderToFront(name); }).detach();
    return {};
  }
  Result<void> openFile(const std::filesystem::path& file) override { return openWithDefaultApp(file); }
  void showInFolder(const std::filesystem::path& file) override {
    std::thread([file] { showInFileManager(file); }).detach();
  }
  Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths) override {
    return ::toRecycleBin(paths);
  }

  Result<std::string> checkFirewall() override { return ::checkFirewall(); }
  Result<int> repairFirewall() override { return ::repairFirewall(); }

  void exit(int code) override {
    std::fflush(nullptr);
    std::_Exit(code);
  }
};

}  // namespace

Env& realEnv() {
  static RealEnv* const env = new RealEnv;  // never destroyed: detached threads may still use it
  return *env;
}

int standardPort() {
  if (const char* p = std::getenv("PELORIN_PORT"); p && *p) {
    int v = std::atoi(p);
    if (v > 0 && v < 65536) return v;
  }
  return 8765;
}
