// Pelorin for Windows: wires the real parts together and starts them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/clock.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "wendrel/api.h"
#include "wendrel/platform.h"
#include "wendrel/sender.h"

namespace {
// An unset variable and an empty one both give "".
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

int main() {
  wendrel::Sender::Options options;
  // Any non-empty PL_NO_WINDOW skips opening the window. A non-empty PL_TEST_BIN makes recycling
  // move files into that folder instead of the platform's recycle bin.
  options.noWindow = !env("PL_NO_WINDOW").empty();
  options.testBin = env("PL_TEST_BIN");

  // Live for the whole process: the server's threads and the watcher use them until it ends.
  static auto* const platform = wendrel::realSenderPlatform().release();
  static auto* const client = http::makeHttpClient({.connectionsPerHost = 16}).release();
  static auto* const sender = new wendrel::Sender(*client, realClock(), *platform, options);
  // Started before the server listens, so no request reaches the sender earlier.
  sender->startUp();

  // Port 0 lets the system choose a port; port() reads the one actually bound.
  auto server = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
  if (!server) {
    std::printf("%s\n", server.error().text.c_str());
    return 1;
  }
  int port = (*server)->port();
  std::string page = "http://127.0.0.1:" + std::to_string(port) + "/";
  std::printf("Pelorin for Windows: %s\n", page.c_str());
  // Flushed at once, so a process reading stdout sees the address before serve blocks.
  std::fflush(stdout);
  if (!options.noWindow) platform->openWindow(page);

  static std::jthread watcher([](std::stop_token stop) {
    // The callback ends the process with status 0. std::_Exit runs no destructors, so the static
    // jthread is never joined.
    sender->watch(stop, [] { std::_Exit(0); });
  });
  Error e = (*server)->serve([port](http::Request& req, http::Response& res) {
    wendrel::serveLocal(*sender, port, req, res);
  });
  std::printf("%s\n", e.text.c_str());
  // serve returns only on failure; its error is printed and the process exits with status 1.
  std::_Exit(1);
}
