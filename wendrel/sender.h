// The sender's one state record and everything that changes it: connecting to the receiver,
// choosing folders, counting, sending and freeing. The state lock (mu_) guards the record, the
// route base, the folder list, the count and to-send lists, the confirmed set and the last state
// poll; nothing else is taken while it is held. The sent-bytes counter is atomic. Long work
// (requests, dialogs, file reads) runs without the lock.
#pragma once
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/clock.h"
#include "common/error.h"
#include "common/http_client.h"
#include "common/route_client.h"
#include "wendrel/platform.h"

namespace wendrel {

inline constexpr int kFilesAtOnce = 4;
inline constexpr const char* kFrom = "Windows PC";
inline constexpr const char* kVersion = "1";
inline constexpr const char* kChangedAddress =
    "The address has changed. Close this window and open Pelorin for Windows again.";
inline constexpr const char* kBadAddress =
    "That address doesn't look complete. It looks like 10.0.0.213:8765/441350.";
inline constexpr const char* kCantReach =
    "Can't reach the new computer. Make sure Pelorin is open on it, both computers are on the same "
    "Wi-Fi, and the address matches its window.";

// One file found by a count.
struct item {
  std::filesystem::path Path;  // full path on this computer
  std::string Rel;             // kept path: label "/" path below the chosen folder, "/" separators
  int64_t Size = 0;
  int64_t Mod = 0;  // modification time, milliseconds since 1970 UTC
};

// Why one file could not be sent. A read error (the local file could not be opened or read)
// puts the file on "problems" and the run goes on; any other failure stops the run.
struct sendFailure {
  std::string text;
  bool readErr = false;
};

// The count walk on its own: the items below the chosen folders, labelled, in walk order.
std::vector<item> countFolders(const std::vector<std::filesystem::path>& folders, bool mediaOnly);
bool isMediaName(std::string_view name);
bool isJunkName(std::string_view name);
// A query component: space as "+", everything but letters, digits and -_.~ percent-encoded.
std::string queryEscape(std::string_view s);
// "500 Internal Server Error": the status and its reason phrase.
std::string statusLine(int status);
// What the window shows for a failed request or file.
std::string failureText(const route::Failure& f);

class Sender {
 public:
  struct Options {
    bool noWindow = false;     // PL_NO_WINDOW: never end by ourselves
    std::string testBin;       // PL_TEST_BIN: move freed files into this folder instead
  };
  Sender(http::HttpClient& client, Clock& clock, SenderPlatform& platform, Options options);
  ~Sender();  // waits for the background tasks

  // Start-up: the address from the download record, else from the address file.
  void startUp();

  // The local endpoints. Each returns once its work is done (count and start only start it).
  nlohmann::ordered_json apiState();
  void apiConnect(const std::string& typed);
  void apiAdd(const std::string& name);
  void apiClear();
  void apiOptions(std::optional<std::string> media, std::optional<std::string> free);
  void apiCount();
  void apiStart();
  void apiAgain();

  // The state record without touching the last poll (tests, the watcher).
  nlohmann::ordered_json snapshot();
  // True when the program should end: no poll for 45 s and nothing running, unless windowless.
  bool shouldEnd();
  // Looks every 5 s and calls quit when shouldEnd(); returns when stopped.
  void watch(std::stop_token stop, const std::function<void()>& quit);
  // Waits until every background task (count, run, event line) has ended.
  void waitIdle();

  // The pieces, callable on their own; all speak through the route client.
  // The body is taken over, so a small file is never held twice.
  Result<std::string> post(const std::string& routeBase, const std::string& subPath,
                           const std::string& contentType, std::string body);
  // The indexes of the items the receiver holds; with hashes, each entry also carries "h" and
  // counts only when the receiver's file has that content.
  Result<std::set<size_t>> check(const std::string& routeBase, const std::vector<item>& items,
                                 const std::vector<std::string>* hashes = nullptr);
  std::expected<void, sendFailure> sendOne(const std::string& routeBase, const item& it);
  void freeUp(const std::string& routeBase);
  void recycle(const std::vector<std::filesystem::path>& paths);
  int64_t bytesSent() const { return sent_.load(); }
  void setRouteBase(const std::string& base);

 private:
  // The route client for a route base, with this program's rules: 400, 403 and 507 are final
  // except for pieces, which are tried eight times whatever the answer; event lines are tried
  // like the rest; other lanes go on when one fails; a small file that grew is a read error.
  route::Client route(const std::string& base);
  void spawn(std::function<void()> task);
  void postLog(const std::string& base, std::string line);
  void runCount(std::string base, std::vector<std::filesystem::path> folders, bool mediaOnly);
  void runSend(std::string base, std::vector<item> todo);
  nlohmann::ordered_json recordLocked();

  http::HttpClient& client_;
  Clock& clock_;
  SenderPlatform& platform_;
  const Options options_;

  std::mutex mu_;  // the state lock
  std::string stage_ = "start";
  std::string message_, computer_, root_, address_;
  std::vector<std::string> folders_;
  int64_t total_ = 0, already_ = 0, todo_ = 0, bytesTotal_ = 0, done_ = 0;
  std::vector<std::string> problems_;
  bool mediaOnly_ = true, freeAfter_ = true, autoFilled_ = false;
  int64_t freed_ = 0, freedBytes_ = 0, kept_ = 0;
  std::string routeBase_;
  TimePoint lastPoll_;
  std::vector<item> countList_, toSend_;
  std::set<std::string> confirmed_;

  std::atomic<int64_t> sent_{0};

  std::mutex tasksMu_;  // guards tasks_ only; never held with mu_
  std::vector<std::jthread> tasks_;
};

}  // namespace wendrel
