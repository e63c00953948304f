// The one runner of child programs (file dialog, browser, file manager, helpers). On Windows
// children start without a window. Tests observe them with fake executables first on PATH.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

struct RunResult {
  int exitCode = -1;
  std::string out;
};

// Starts a program and does not wait for it; the error when it cannot be started.
Result<void> startProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv = {});
// The same for a program whose own messages mean nothing to the person reading ours (a browser):
// its standard output and error go nowhere.
Result<void> startProgramQuietly(const std::vector<std::string>& argv);
// Runs a program to its end; its standard output and exit code. Error only when it could not run.
Result<RunResult> runProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv = {},
                             const std::string& input = {});
// Starts a program whose standard input stays open for the life of this process: it sees end
// of input when this process ends, whatever way it ends.
Result<void> startTiedToLife(const std::vector<std::string>& argv);
// The full path of a program found on PATH.
std::optional<std::filesystem::path> findOnPath(const std::string& name);

}  // namespace platform
