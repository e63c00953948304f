// pelorin-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] [--state FILE] [--mib-per-day N]
#include <boost/asio/ip/tcp.hpp>

#include <cstdio>
#include <string>
#include <thread>

#include "common/stream_asio.h"
#include "common/tls.h"
#include "relay/relay_service.h"

namespace {
// Exit code 2 marks a usage error, including a bad --mib-per-day value.
int usage() {
  std::fprintf(stderr,
               "usage: pelorin-relay --listen ADDR:PORT [--tls-cert FILE --tls-key FILE] [--state FILE]\n"
               "                     [--mib-per-day N]\n"
               "  --state: where registered homes are kept (default pelorin-relay-homes.json)\n"
               "  --mib-per-day: what one home may send and receive through the relay in a day\n"
               "                 (default 65536, that is 64 GiB; 0: no limit)\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string listen, cert, key, state = "pelorin-relay-homes.json";
  relay::Limits limits;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Returns the following argument, or "" when none is left, which later checks then reject.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--listen") listen = next();
    else if (a == "--tls-cert") cert = next();
    else if (a == "--tls-key") key = next();
    else if (a == "--state") state = next();
    else if (a == "--mib-per-day") {
      std::string n = next();
      // Digits only and at most 9 of them, so the shift by 20 stays within int64; e.g. 65536 gives
      // 65536 << 20 bytes, 64 GiB.
      if (n.empty() || n.size() > 9 || n.find_first_not_of("0123456789") != std::string::npos) return usage();
      limits.bytesPerDay = std::stoll(n) << 20;
    }
    else return usage();
  }
  // rfind splits at the last colon, so "[::1]:8443" gives host "[::1]", stripped below to "::1";
  // ":8080" gives an empty host, which becomes 0.0.0.0.
  size_t colon = listen.rfind(':');
  // Certificate and key must be given together or not at all.
  if (listen.empty() || colon == std::string::npos || cert.empty() != key.empty()) return usage();
  std::string host = listen.substr(0, colon);
  if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  boost::system::error_code ec;
  auto address = http::asio::ip::make_address(host, ec);
  if (ec) {
    std::fprintf(stderr, "pelorin-relay: bad address %s\n", host.c_str());
    return 2;
  }
  std::shared_ptr<http::ssl::context> tls;
  if (!cert.empty()) {
    auto ctx = http::serverTlsContext(cert, key);
    if (!ctx) {
      std::fprintf(stderr, "pelorin-relay: %s\n", ctx.error().text.c_str());
      return 1;
    }
    tls = *ctx;
  }
  http::tcp::acceptor acceptor(http::streamIo());
  // A port that isn't a number becomes 0 through atoi.
  http::tcp::endpoint ep(address, static_cast<unsigned short>(std::atoi(listen.substr(colon + 1).c_str())));
  acceptor.open(ep.protocol(), ec);
  if (!ec) acceptor.set_option(http::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(ep, ec);
  if (!ec) acceptor.listen(512, ec);
  if (ec) {
    std::fprintf(stderr, "pelorin-relay: can't listen on %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  http::setNoInherit(acceptor);
  // Static storage lets the detached connection threads use the service without capturing it.
  static relay::Service service(state, limits);
  std::printf("pelorin-relay listening on %s%s\n", http::endpointText(acceptor.local_endpoint()).c_str(),
              tls ? " (TLS)" : "");
  std::fflush(stdout);
  for (;;) {
    http::tcp::socket sock(http::streamIo());
    // A failed accept is skipped and the loop waits for the next connection.
    acceptor.accept(sock, ec);
    if (ec) continue;
    http::setNoInherit(sock);
    // Each connection gets its own detached thread.
    std::thread([sock = std::move(sock), tls]() mutable {
      std::unique_ptr<http::Stream> s;
      if (tls) {
        // The TLS handshake must finish within 20 seconds; a failed handshake ends the thread
        // without a log line.
        auto t = http::acceptTls(std::move(sock), tls, std::chrono::steady_clock::now() + std::chrono::seconds(20));
        if (!t) return;
        s = std::move(*t);
      } else {
        s = http::tcpStream(std::move(sock));
      }
      service.serve(std::move(s));
    }).detach();
  }
}
