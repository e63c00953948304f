#include <cstdio>
#include <cstdlib>
#include <thread>

#include "common/net.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "pc/app.h"

// Builds the real Platform. Each hook forwards to the matching system function, with nothing
// shared between them.
Platform realPlatform() {
  Platform p;
  p.settingsDir = [] { return platform::settingsDir(); };
  p.homeDir = [] { return platform::homeDir(); };
  p.openURL = [](const std::string& url) { return platform::openURL(url); };
  p.chooseFolder = [](const std::string& prompt) { return platform::chooseFolder(prompt); };
  p.openInFileManager = [](const std::filesystem::path& f) { return platform::openInFileManager(f); };
  p.bringFolderToFront = [](const std::string& name) { platform::bringFolderToFront(name); };
  p.freeSpace = [](const std::filesystem::path& path) { return platform::freeSpace(path); };
  // Output is flushed first, because std::_Exit skips destructors, atexit handlers and the usual
  // stream flushing.
  p.exit = [](int code) {
    std::fflush(nullptr);
    std::_Exit(code);
  };
  p.hostName = [] { return hostName(); };
  p.openFile = [](const std::filesystem::path& f) { return openWithDefaultApp(f); };
  // The file manager is opened on a detached thread, so the caller does not wait. The path is
  // copied into that thread.
  p.showInFolder = [](const std::filesystem::path& f) { std::thread([f] { showInFileManager(f); }).detach(); };
  p.toRecycleBin = [](const std::vector<std::filesystem::path>& paths) { return toRecycleBin(paths); };
  return p;
}
