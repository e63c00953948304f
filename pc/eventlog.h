// The event log: one line per event, to standard output and to "Pelorin log.txt" in the save place
// (the settings folder while the place has a problem). The log lock is innermost: logging never
// takes another lock, so it is safe under the state lock.
#pragma once
#include <atomic>
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/http.h"

// One printf-style argument: "%s", "%d", "%v" and "%w" print it in its natural form.
struct LogArg {
  std::string text;
  template <std::integral T>
  LogArg(T v) : text(std::to_string(v)) {}
  LogArg(double v);
  LogArg(std::string s) : text(std::move(s)) {}
  LogArg(std::string_view s) : text(s) {}
  LogArg(const char* s) : text(s ? s : "") {}
  LogArg(const std::filesystem::path& p);
  LogArg(const Error& e) : text(e.text) {}
};

// The longest value one verb writes into a line, in bytes.
inline constexpr size_t kLogValueLimit = 300;
// The event text; values are escaped and cut (see kLogValueLimit).
std::string formatEvent(std::string_view fmt, const std::vector<LogArg>& args);

// Lines go through one queue to one writer thread, so they come out in the order they were
// raised, however many are raised at once; the queue is drained before the log goes away.
class EventLog {
 public:
  // Where the next line goes; asked for every line (the save place may change meanwhile).
  using LogFile = std::function<std::filesystem::path()>;
  EventLog(Clock& clock, LogFile logFile);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  template <class... A>
  void logf(std::string_view fmt, const A&... args) {
    write(formatEvent(fmt, {LogArg(args)...}));
  }
  // The same, without waiting for the line to be written, so the caller's answer is not delayed.
  template <class... A>
  void logLater(std::string_view fmt, const A&... args) {
    writeLater(formatEvent(fmt, {LogArg(args)...}));
  }
  void write(const std::string& text);
  void writeLater(std::string text);
  // The file the next line goes to.
  std::filesystem::path logFile() const;
  // Waits until every line raised so far is written (tests, and before the process ends).
  void drain();
  // Tests may silence the console copy.
  std::atomic<bool> console{true};

 private:
  Clock& clock_;
  LogFile logFile_;
  // Stamps a line and queues it; returns its number.
  uint64_t enqueue(std::string text);
  void waitFor(uint64_t seq);
  void run();
  void writeLine(const std::string& line);

  std::mutex mu_;  // the log lock: guards the queue and the counts
  std::condition_variable wake_;     // the writer: lines to write, or the end
  std::condition_variable written_;  // those waiting for their line
  std::deque<std::string> queue_;
  uint64_t raised_ = 0, done_ = 0;
  bool stop_ = false;
  std::thread writer_;  // last: starts once everything above is ready
};

// The log's file in the save place, and the name older builds gave it.
inline constexpr const char* kLogName = "Pelorin log.txt";
inline constexpr const char* kOldLogName = "haverly-log.txt";

// The event line for an error answer a route table made itself (a handler that threw).
void logRouteError(EventLog& log, const http::Request& req, int status, const std::string& what);
