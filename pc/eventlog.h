// The event log: one line per event, to standard output and to "Pelorin log.txt" in the save place
// (the settings folder while the place has a problem). The log lock is innermost: logging never
// takes another lock, so it is safe under the state lock.
#pragma once
#include <concepts>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/http.h"

class PlaceStore;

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

class EventLog {
 public:
  using SettingsDir = std::function<std::optional<std::filesystem::path>()>;
  EventLog(Clock& clock, PlaceStore& places, SettingsDir settingsDir)
      : clock_(clock), places_(places), settingsDir_(std::move(settingsDir)) {}

  template <class... A>
  void logf(std::string_view fmt, const A&... args) {
    write(formatEvent(fmt, {LogArg(args)...}));
  }
  // The same, written by a task of its own so the caller's answer is not delayed.
  template <class... A>
  void logLater(std::string_view fmt, const A&... args) {
    writeLater(formatEvent(fmt, {LogArg(args)...}));
  }
  void write(const std::string& text);
  void writeLater(std::string text);
  // The file the next line goes to.
  std::filesystem::path logFile() const;
  // Waits until every line handed to writeLater is written (tests, and before the process ends).
  void drain();
  // Tests may silence the console copy.
  bool console = true;

 private:
  Clock& clock_;
  PlaceStore& places_;
  SettingsDir settingsDir_;
  std::mutex mu_;  // the log lock: held from choosing the folder to closing the file
  std::mutex pendingMu_;
  std::condition_variable pendingCv_;
  int pending_ = 0;  // guarded by pendingMu_
};

inline constexpr const char* kLogName = "Pelorin log.txt";
inline constexpr const char* kOldLogName = "haverly-log.txt";

struct App;
// Logs "error %d: %s" and answers {"error": message} with the status code.
void jsonErr(App& app, http::Response& res, int code, std::string_view message);
