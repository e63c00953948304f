// Dialling the relay: the one place of the receiver that makes its own outgoing sockets.
#include <future>

#include <boost/asio/connect.hpp>

#include "common/asio_stream.h"
#include "common/platform/socket.h"
#include "pc/away/tunnel.h"

RelayDialer realRelayDialer(const std::string& caFile) {
  return [caFile](const std::string& base) -> Result<std::unique_ptr<http::Stream>> {
    auto url = parseRelayUrl(base);
    if (!url) return std::unexpected(url.error());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    boost::system::error_code ec;
    http::asio::io_context io;
    http::tcp::resolver resolver(io);
    auto endpoints = resolver.resolve(url->host, url->port, ec);
    if (ec) return fail(ec.message(), ErrorKind::NotFound);
    http::tcp::socket sock(http::streamIo());
    std::promise<boost::system::error_code> done;
    auto result = done.get_future();
    http::asio::async_connect(sock, endpoints, [&done](const boost::system::error_code& e, const http::tcp::endpoint&) {
      done.set_value(e);
    });
    if (result.wait_until(deadline) != std::future_status::ready) {
      sock.close(ec);
      result.wait();
      return fail("dial tcp " + url->host + ":" + url->port + ": i/o timeout", ErrorKind::TimedOut);
    }
    if (auto e = result.get()) return fail("dial tcp " + url->host + ":" + url->port + ": " + e.message(), ErrorKind::Refused);
    http::setNoInherit(sock);
    sock.set_option(http::asio::socket_base::keep_alive(true), ec);
    platform::setKeepAliveTimes(static_cast<platform::NativeSocket>(sock.native_handle()), 30);
    if (!url->tls) return http::tcpStream(std::move(sock), http::Transport::Tunnel);
    auto ctx = std::make_shared<http::ssl::context>(http::ssl::context::tls_client);
    ctx->set_default_verify_paths(ec);
    if (!caFile.empty()) ctx->load_verify_file(caFile, ec);
    ctx->set_verify_mode(http::ssl::verify_peer);
    return http::connectTls(std::move(sock), ctx, url->host, "http/1.1", deadline, nullptr, http::Transport::Tunnel);
  };
}
