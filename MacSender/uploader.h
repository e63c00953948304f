// The Mac sender's only network client: turns an address into the receiver's old-computer route
// base and speaks that route through the route client (ping, check, one, start/chunk/finish,
// log), turning its failures into the window's texts. Nothing in an Uploader changes after
// construction, so many tasks call it at once without a lock; the log queue has its own mutex.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/route_client.h"

namespace mac {

struct SendError {
  enum class Kind { network, server, read, badAddress, expired };
  Kind kind = Kind::network;
  std::string detail;  // network and server: the detail; read: the file name
  // What the window shows.
  std::string description() const;

  static SendError network(std::string d) { return {Kind::network, std::move(d)}; }
  static SendError server(std::string d) { return {Kind::server, std::move(d)}; }
  static SendError read(std::string name) { return {Kind::read, std::move(name)}; }
  static SendError badAddress() { return {Kind::badAddress, {}}; }
  static SendError expired() { return {Kind::expired, {}}; }
};

template <class T>
using SendResult = std::expected<T, SendError>;

// Hands out numbers 0, 1, 2, ... one at a time to the workers sharing it.
class Counter {
 public:
  int64_t next() {
    std::lock_guard lock(mu_);
    return n_++;
  }

 private:
  std::mutex mu_;
  int64_t n_ = 0;  // guarded by mu_
};

struct PingReply {
  std::string computer;
  std::string root;
};

// One entry of a check: the stored relative path, the size (-1: unknown) and, for the check
// before freeing, the content's SHA-256 in hexadecimal, so that a different file of the same
// name and size on the receiver is not taken for this one.
using CheckEntry = route::CheckEntry;

// Called with byte counts as parts of a file become safe on the receiver; from several workers.
using SentFn = route::SentFn;

class Uploader {
 public:
  // The address rule: only the digits matter. Nothing when they do not make an address.
  static std::optional<std::string> normalize(std::string_view text);
  static SendResult<std::shared_ptr<Uploader>> make(std::string_view address,
                                                    std::shared_ptr<http::HttpClient> client,
                                                    Clock& clock = realClock());
  ~Uploader();
  Uploader(const Uploader&) = delete;
  Uploader& operator=(const Uploader&) = delete;

  const std::string& base() const { return base_; }
  const std::string& from() const { return from_; }

  SendResult<PingReply> ping() const;
  SendResult<std::set<size_t>> alreadyThere(const std::vector<CheckEntry>& entries) const;
  SendResult<void> send(const std::filesystem::path& file, std::string_view as,
                        std::optional<TimePoint> modified, const SentFn& sent) const;
  // Queues a line for the receiver's event log; never waits, never fails.
  void log(std::string line);

 private:
  Uploader(std::string base, std::shared_ptr<http::HttpClient> client, Clock& clock);

  std::string base_;
  std::string from_ = "Mac";
  std::shared_ptr<http::HttpClient> client_;  // kept alive for route_
  Clock& clock_;
  route::Client route_;

  // Log lines go out one after another on their own thread, so they keep their order.
  std::mutex logMu_;
  std::condition_variable logCv_;
  std::deque<std::string> logQueue_;  // guarded by logMu_
  bool logStop_ = false;              // guarded by logMu_
  std::jthread logThread_;
};

// Milliseconds since 1970 UTC, truncated toward zero.
int64_t unixMillis(TimePoint t);

}  // namespace mac
