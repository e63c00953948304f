// A child program as an object: started with pipes, line reads and writes, kill and wait. The
// destructor kills a child still running and reaps it; nothing is left to a detached thread.
// Children get only their three standard streams; every other descriptor is close-on-exec.
#pragma once
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace platform {

class Child {
 public:
  struct Options {
    std::vector<std::string> argv;                           // argv[0]: full path or a name on PATH
    std::vector<std::pair<std::string, std::string>> env;    // added to the environment
    bool pipeIn = true;    // else /dev/null (NUL)
    bool pipeOut = true;   // else /dev/null (NUL)
    bool noWindow = true;  // Windows: no console window
  };
  static Result<std::unique_ptr<Child>> start(const Options& options);
  virtual ~Child() = default;

  // Writes line and "\n" to the child's standard input.
  virtual Result<void> writeLine(std::string_view line) = 0;
  // The next line of its standard output without the line end ("\r\n" or "\n"); kind Closed at
  // the end of output, TimedOut when no whole line came within timeout.
  virtual Result<std::string> readLine(std::chrono::milliseconds timeout) = 0;
  virtual void closeInput() = 0;
  virtual void kill() = 0;
  // Waits for the end; the exit code (128 + signal when killed by one).
  virtual int wait() = 0;
  virtual std::optional<int> tryWait() = 0;
  virtual int pid() const = 0;
};

}  // namespace platform
