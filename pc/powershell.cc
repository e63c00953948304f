/*
 * Builds a PowerShell run under the bare name powershell.exe, with the receiver's own path in
 * AMBREL_EXE, or empty when it is not found.
 */
#include "pc/powershell.h"

#include "common/fsutil.h"
#include "common/platform/paths.h"

PreparedRun powershell(const std::string& script) {
  auto exe = platform::executablePath();
  return {
      {"powershell.exe", "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", script},
      {{"AMBREL_EXE", exe ? toUtf8(*exe) : std::string()}},
  };
}
