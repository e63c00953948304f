#include <sys/statvfs.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "common/fsutil.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"

namespace platform {

bool hasDisplay() {
#ifdef __APPLE__
  return true;
#else
  for (const char* var : {"DISPLAY", "WAYLAND_DISPLAY"}) {
    const char* v = std::getenv(var);
    if (v && *v) return true;
  }
  return false;
#endif
}

Result<void> openURL(const std::string& url, WindowSize size) {
  // A Chromium-family browser gives a window of its own; otherwise the default browser.
  static const char* browsers[] = {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable",
                                   "microsoft-edge", "microsoft-edge-stable", "brave-browser"};
  for (const char* b : browsers) {
    auto p = findOnPath(b);
    if (!p) continue;
    if (startProgramQuietly({toUtf8(*p), "--app=" + url, "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height)})) return {};
  }
  // Without any browser xdg-open lists every one it looked for; nothing of that is for the person.
  return startProgramQuietly({"xdg-open", url});
}

Result<std::string> chooseFolder(const std::string& prompt) {
  std::string p = cleanPrompt(prompt);
  if (findOnPath("zenity")) {
    auto r = runProgram({"zenity", "--file-selection", "--directory", "--title=" + p});
    if (!r) return std::unexpected(r.error());
    return trimSpace(r->out);
  }
  if (findOnPath("kdialog")) {
    auto r = runProgram({"kdialog", "--getexistingdirectory", toUtf8(homeDir()), "--title", p});
    if (!r) return std::unexpected(r.error());
    return trimSpace(r->out);
  }
  return std::string();
}

Result<void> openInFileManager(const std::filesystem::path& folder) {
  return startProgram({"xdg-open", toUtf8(folder)});
}

void bringFolderToFront(const std::string& folderName) {
  // Most Linux desktops raise a newly opened window themselves; where wmctrl exists, ask it too.
  if (!findOnPath("wmctrl")) return;
  for (int i = 0; i < 10; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto r = runProgram({"wmctrl", "-a", folderName});
    if (r && r->exitCode == 0) return;
  }
}

void keepAwake() {
  // A logind sleep inhibitor held by a child that ends when this process does.
  if (!findOnPath("systemd-inhibit")) return;
  (void)startTiedToLife({"systemd-inhibit", "--what=sleep", "--who=Pelorin", "--why=Receiving photos",
                         "--mode=block", "cat"});
}

std::optional<uint64_t> freeSpace(const std::filesystem::path& path) {
  struct statvfs st{};
  if (::statvfs(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace platform
