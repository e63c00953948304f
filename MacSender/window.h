// The window: a local page served on 127.0.0.1 only, drawn entirely from the Mover's view and
// calling its operations. One operation runs at a time on the window's task thread; the page
// polls the view. Requests from anything but this computer's own page are refused.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "MacSender/mover.h"
#include "common/clock.h"
#include "common/http.h"

namespace mac {

// The destination as the receiver will show it: root, "From Mac", the chosen source's name.
std::string whereText(const std::string& root, const std::string& destName);
// Sizes for the ready screen in binary units: "%.0f MB" below 1 GiB, else "%.1f GB".
std::string fmt(int64_t bytes);
// The view as the page reads it, with the texts the window formats.
nlohmann::json viewJson(const MoverView& v);
// Whether a request comes from this computer's own page (loopback, loopback Host, same origin).
bool fromOwnPage(const http::Request& req);

struct WindowOptions {
  std::filesystem::path home;  // the folder tiles are folders of home
  // The system's folder picker; nothing when cancelled.
  std::function<std::optional<std::filesystem::path>()> pickFolder;
};

class Window {
 public:
  Window(Mover& mover, WindowOptions options);
  ~Window();
  void handle(http::Request& req, http::Response& res);
  // Time since the page last asked for the view.
  std::chrono::steady_clock::duration sinceSeen() const;
  bool idle() const;

 private:
  bool run(std::function<void()> op);  // false when an operation is already running

  Mover& mover_;
  WindowOptions options_;
  std::atomic<std::chrono::steady_clock::rep> seen_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::function<void()>> pending_;  // guarded by mu_
  bool running_ = false;                          // guarded by mu_
  bool stop_ = false;                             // guarded by mu_
  std::jthread worker_;
};

}  // namespace mac
