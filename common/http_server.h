// The HTTP/1.1 server over TCP: one thread per connection, any number of requests in flight,
// 20 s to read a request's header and no other time-outs.
#pragma once
#include <chrono>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/http.h"

namespace http {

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
  // How long a connection may take to send a request's header (also the keep-alive idle time).
  void setHeaderTimeout(std::chrono::milliseconds t) { headerTimeout_ = t; }

 private:
  Server();
  std::chrono::milliseconds headerTimeout_{20000};
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace http
