// Dialling the relay: TLS for "https" (server name, ALPN "http/1.1"), plain TCP otherwise, with
// keep-alive probes every 30 s, through the one dialler.
#include "common/dial.h"
#include "common/http_client.h"
#include "common/tls.h"
#include "pc/away/tunnel.h"

RelayDialer realRelayDialer(const std::string& caFile) {
  return [caFile](const std::string& base) -> Result<std::unique_ptr<http::Stream>> {
    auto url = http::parseUrl(base);
    if (!url) return std::unexpected(url.error());
    http::DialOptions o;
    o.timeout = std::chrono::seconds(15);
    o.keepAliveSeconds = 30;
    o.transport = http::Transport::Tunnel;
    if (url->tls) {
      auto ctx = http::clientTlsContext(true, caFile);  // caFile: trusted besides the system's
      if (!ctx) return std::unexpected(ctx.error());
      o.tls = *ctx;
      o.alpn = "http/1.1";
    }
    return http::dial(url->host, url->port, o);
  };
}
