/*
 * Builds the Windows run with the same arguments, but names the program by the full path that
 * win::powershellExe gives.
 */
#include "pc/powershell.h"

#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/win32.h"

PreparedRun powershell(const std::string& script) {
  auto exe = platform::executablePath();
  return {
      {toUtf8(win::powershellExe()), "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script},
      {{"AMBREL_EXE", exe ? toUtf8(*exe) : std::string()}},
  };
}
