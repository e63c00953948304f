// The one way the receiver runs PowerShell: a hidden "powershell.exe" from System32, by its full
// path, that finds the receiver's own executable in the environment variable AMBREL_EXE, so no
// path is ever pasted into a script.
#pragma once
#include <string>
#include <vector>

#include "common/error.h"
#include "common/platform/process.h"

// A child process made ready but not started: the caller runs it and reads its output or exit code.
struct PreparedRun {
  std::vector<std::string> argv;
  platform::EnvVars env;

  // Runs it to its end through the common runner (which starts it without a window).
  Result<platform::RunResult> run() const { return platform::runProgram(argv, env); }
};

PreparedRun powershell(const std::string& script);
