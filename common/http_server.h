// HTTP/1.1 serving. One connection loop, generic over the byte stream, serves a TCP socket, a TLS
// stream, a tunnel stream or an in-memory pipe; the Server runs it for each connection it accepts
// on a TCP port (plain or TLS), one thread per connection, with a bound on how many at once.
#pragma once
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/http.h"
#include "common/stream.h"

namespace http {

struct ConnectionOptions {
  // How long a connection may take to send a request's header (also the keep-alive idle time).
  std::chrono::milliseconds headerTimeout{20000};
  // How long a request body may go without a byte before the connection is closed.
  std::chrono::milliseconds bodyIdleTimeout{60000};
  // How long an answer may wait for the peer to take more of it before the connection is closed:
  // a client that never reads holds neither the connection nor its thread for long.
  std::chrono::milliseconds writeTimeout{60000};
  // Unread body bytes read and dropped after an answer so the connection can go on; past this the
  // connection is closed instead.
  int64_t drainLimit = 128LL << 20;
  // A connection closed after an answer given before its request body was all read first ends
  // its sending side, then reads and drops the rest for at most this long: closed with bytes
  // unread it would be reset, and the peer could lose the answer.
  std::chrono::milliseconds lingerTimeout{5000};
  // Told true while the connection waits for a request header (it may then be closed to make room),
  // false once a request is being served.
  std::function<void(bool waiting)> onWaiting;
};

// Serves requests on the stream until it ends, fails, times out or a request asks to close.
// Requests carry the stream's transport and remote. A handler that throws answers 500 and ends
// the connection.
void serveConnection(Stream& stream, const Handler& handler, const ConnectionOptions& options = {});
// The same over a stream the loop owns: a handler may then take the connection over by answering
// 101 with Response::upgrade set (where the loop does not own its stream, that answer becomes 500).
void serveConnection(std::unique_ptr<Stream> stream, const Handler& handler, const ConnectionOptions& options = {});

class Server {
 public:
  // Listens on all interfaces (IPv6 and IPv4) or, with loopbackOnly, on 127.0.0.1 only.
  // Port 0 lets the system pick one.
  enum class Bind { AllInterfaces, LoopbackOnly };
  static Result<std::unique_ptr<Server>> listen(int port, Bind bind = Bind::AllInterfaces);
  ~Server();
  int port() const;
  // Serves until the listener fails or stop() is called; returns the listener's error.
  Error serve(Handler handler);
  void stop();

  // Settings; set before serve().
  void setHeaderTimeout(std::chrono::milliseconds t) { options_.headerTimeout = t; }
  void setBodyIdleTimeout(std::chrono::milliseconds t) { options_.bodyIdleTimeout = t; }
  void setWriteTimeout(std::chrono::milliseconds t) { options_.writeTimeout = t; }
  // How many connections are served at once. Past it a new connection makes room by closing the
  // connection that has waited longest for a request header; when none waits, it is answered 503
  // and closed.
  void setMaxConnections(size_t n) { maxConnections_ = n; }
  // Connections are TLS, with this certificate (chain) and key, both PEM files.
  Result<void> useTls(const std::string& certFile, const std::string& keyFile);
  // Told what the server could not do (connections refused over the bound, a thread that could
  // not be made); at most one call per ten seconds, counting what happened since.
  void setErrorHook(std::function<void(const std::string&)> hook) { errorHook_ = std::move(hook); }
  // Connections being served now.
  size_t connections() const;

 private:
  Server();
  ConnectionOptions options_;
  size_t maxConnections_ = kDefaultMaxConnections;
  std::function<void(const std::string&)> errorHook_;
  struct Impl;
  std::unique_ptr<Impl> impl_;

 public:
  // 50 phones sending on 6 lanes each and old computers use a few hundred; the rest is room for
  // stalled connections (each until its deadline) without refusing anyone.
  static constexpr size_t kDefaultMaxConnections = 4000;
};

// Raises the soft limit of open files to the hard limit (no-op where there is none).
void raiseOpenFileLimit();

}  // namespace http
