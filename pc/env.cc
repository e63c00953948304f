/*
 * Implements Env for the running platform by passing each call on to platform and desktop
 * functions; the standard port is used only by the firewall check. The two calls that would wait
 * on a window hand that wait to a Jobs thread and return at once.
 */
#include "pc/env.h"

#include <cstdio>
#include <cstdlib>

#include "common/fsutil.h"
#include "common/jobs.h"
#include "common/net.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "pc/library/actions.h"
#include "pc/window/firewall.h"

namespace {

class RealEnv final : public Env {
 public:
  explicit RealEnv(int port) : port_(port) {}

  std::optional<std::filesystem::path> settingsDir() override { return platform::settingsDir(); }
  std::filesystem::path homeDir() override { return platform::homeDir(); }
  std::string hostName() override { return ::hostName(); }
  std::optional<uint64_t> freeSpace(const std::filesystem::path& path) override { return platform::freeSpace(path); }

  Result<void> openURL(const std::string& url) override {
    // Without a display, this gives a NotFound error and the platform is not asked.
    if (!platform::hasDisplay()) return fail("no screen to show a window on", ErrorKind::NotFound);
    return platform::openURL(url);
  }
  Result<std::string> chooseFolder(const std::string& prompt) override { return platform::chooseFolder(prompt); }
  Result<void> openFolder(const std::filesystem::path& folder) override {
    auto opened = platform::openInFileManager(folder);
    if (!opened) return opened;
    // Raising waits for the window to appear, so it happens on a thread of its own.
    helpers_.start("raise folder", [name = toUtf8(folder.filename())](std::stop_token) { platform::bringFolderToFront(name); });
    return {};
  }
  Result<void> openFile(const std::filesystem::path& file) override { return openWithDefaultApp(file); }
  void showInFolder(const std::filesystem::path& file) override {
    helpers_.start("show in folder", [file](std::stop_token) { showInFileManager(file); });
  }
  Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths) override {
    return ::toRecycleBin(paths);
  }

  Result<std::string> checkFirewall() override { return ::checkFirewall(port_); }
  Result<int> repairFirewall() override { return ::repairFirewall(); }

  void exit(int code) override {
    // fflush(nullptr) flushes every C output stream; _Exit then ends the process without running
    // destructors or atexit handlers, so nothing else, including helpers_, is waited for.
    std::fflush(nullptr);
    std::_Exit(code);
  }

 private:
  int port_;
  Jobs helpers_;  // last: joined before the rest goes
};

}  // namespace

std::unique_ptr<Env> newRealEnv(int standardPort) { return std::make_unique<RealEnv>(standardPort); }
