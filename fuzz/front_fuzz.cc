// The request front: any bytes a client sends on a connection. One server on a loopback port lives
// for the whole run, with a handler that reads the body as the upload handlers do; each input is
// sent on a new connection, closed for writing, and its answers read to the end. A crash, a hang
// or a sanitizer report in the server is the finding.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "common/http.h"
#include "common/http_server.h"

namespace {

int port() {
  static const int p = [] {
    auto s = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
    if (!s) std::abort();
    http::Server* server = s->release();  // lives as long as the process
    server->setHeaderTimeout(std::chrono::milliseconds(2000));
    std::thread([server] {
      server->serve([](http::Request& req, http::Response& res) {
        std::string seen = req.method + " " + req.path + " " + req.query("id") + " " + req.header("Host") + " " +
                           req.remoteHost();
        auto body = req.readBody(1 << 16);
        res.status = body ? 200 : 400;
        res.write(seen);
        if (body) res.write(*body);
      });
    }).detach();
    return server->port();
  }();
  return p;
}

}  // namespace

// The stream layer's I/O pool is made once and kept on purpose for the life of the process.
extern "C" const char* __lsan_default_suppressions() { return "leak:streamIo\n"; }

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int p = port();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(p));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  size_t sent = 0;
  while (sent < size) {
    ssize_t w = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return 0;
}
