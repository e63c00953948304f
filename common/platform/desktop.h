// What the desktop offers: a browser window, a folder dialog, the file manager, staying awake
// and free space. One implementation per platform.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/error.h"

namespace platform {

struct WindowSize {
  int width, height;
};
// Whether windows can be shown here: on Linux only in a graphical session (DISPLAY or
// WAYLAND_DISPLAY set), which a server or a container has not; elsewhere always.
bool hasDisplay();
// Opens a URL in a browser application window of that size (where the browser takes one); the
// start error of the last attempt. Never waits; what the browser says goes nowhere.
Result<void> openURL(const std::string& url, WindowSize size = {1200, 800});
// The folder the person picked in the system's folder dialog; empty when cancelled.
Result<std::string> chooseFolder(const std::string& prompt);
// The prompt with every ' and " (and their typographic forms) removed: they would end the
// dialog script's quoted text.
std::string cleanPrompt(const std::string& prompt);
// The PowerShell script of the Windows folder dialog: prints the picked folder, nothing when cancelled.
std::string folderDialogScript(const std::string& prompt);
// Opens a folder in the file manager without waiting.
Result<void> openInFileManager(const std::filesystem::path& folder);
// Brings the file manager window showing a folder of that name to the front, where possible.
void bringFolderToFront(const std::string& folderName);
// Keeps the system from sleeping for the life of this process; failures are ignored.
void keepAwake();
// Bytes free for this user on the drive of path; nullopt when the system did not answer.
std::optional<uint64_t> freeSpace(const std::filesystem::path& path);

}  // namespace platform
