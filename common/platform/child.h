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
    bool quietErr = false; // standard error to /dev/null (NUL); else this process's own
  };
  // argv[0] not found: kind NotFound.
  static Result<std::unique_ptr<Child>> start(const Options& options);
  // Starts a program that lives on by itself (a browser window, the file manager): nothing to
  // wait for and nothing left to reap. Its standard input is /dev/null (NUL) or, with tiedToLife,
  // a pipe whose other end stays open until this process ends, however it ends. pipeOut is
  // ignored: its output goes where this process's goes (or nowhere, with quietErr, both streams).
  static Result<void> startDetached(const Options& options, bool tiedToLife = false);
  virtual ~Child() = default;

  // Writes line and "\n" to the child's standard input.
  virtual Result<void> writeLine(std::string_view line) = 0;
  // The next line of its standard output without the line end ("\r\n" or "\n"); kind Closed at
  // the end of output, TimedOut when no whole line came within timeout.
  virtual Result<std::string> readLine(std::chrono::milliseconds timeout) = 0;
  // Writes data as it is to the child's standard input.
  virtual Result<void> writeAll(std::string_view data) = 0;
  // The rest of its standard output, up to its end (what readLine has not taken).
  virtual Result<std::string> readAll() = 0;
  virtual void closeInput() = 0;
  virtual void kill() = 0;
  // Waits for the end; the exit code (128 + signal when killed by one).
  virtual int wait() = 0;
  virtual std::optional<int> tryWait() = 0;
  virtual int pid() const = 0;

 protected:
  // For readLine: the next whole line taken from the front of buf, its line end dropped; at the
  // end of the output (eof) the unfinished rest, or kind Closed when nothing is left; nullopt
  // while more must come.
  static std::optional<Result<std::string>> takeLine(std::string& buf, bool eof) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf.substr(0, nl);
      buf.erase(0, nl + 1);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return line;
    }
    if (!eof) return std::nullopt;
    if (buf.empty()) return fail("output ended", ErrorKind::Closed);
    return std::exchange(buf, std::string());
  }
};

}  // namespace platform
