// Dialling out: the one place that resolves a host, connects to it and starts TLS for a client.
// The HTTP client opens its connections here, and so does the receiver's relay tunnel.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/stream.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

struct DialOptions {
  // Resolving, connecting and the TLS handshake together; the deadline, when set and sooner, wins.
  std::chrono::milliseconds timeout{15000};
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // TLS with this client context (clientTlsContext in common/tls.h); null: plain TCP.
  std::shared_ptr<boost::asio::ssl::context> tls;
  std::string serverName;  // TLS: the name sent and checked; empty: the host dialled
  std::string alpn;        // TLS: protocols offered, comma-separated ("http/1.1"); empty: none
  int keepAliveSeconds = 0;             // > 0: TCP keep-alive probes after that much silence, as often
  std::optional<Transport> transport;   // what the stream says it is; Tcp or Tls when not set
  std::function<bool()> cancelled;      // asked every 20 ms; true ends the dial with kind Cancelled
};

// A connected stream to host:port (a name, an IPv4 address or an IPv6 one without brackets).
// Each address the name resolves to is tried in turn. The socket is close-on-exec from the start.
// Errors: NotFound (no such host), Refused (nobody listens, or the TLS handshake failed),
// TimedOut, Cancelled.
Result<std::unique_ptr<Stream>> dial(const std::string& host, const std::string& port, const DialOptions& options);

}  // namespace http
