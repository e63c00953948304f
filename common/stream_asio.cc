/*
 * Sets up the shared I/O pool and turns connected TCP sockets into streams run on it: a socket
 * from another io_context is first moved onto the pool, given no-delay and a recorded remote, then
 * wrapped in a Core with its AsioStream.
 */
#include "common/stream_asio.h"

#include "common/platform/socket.h"
#include "common/stream_asio_core.h"

namespace http {

asio::io_context& streamIo() {
  // Made once and never destroyed: streams may outlive any owner that could stop it.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context();
    // Kept where it can be found, so the pool's threads run for the life of the process.
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
    // Between two and four threads: 8 cores give 4; one core, or 0 when the count is unknown,
    // gives 2.
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
    for (unsigned i = 0; i < n; ++i) std::thread([ctx] { ctx->run(); }).detach();
    return ctx;
  }();
  return *io;
}

std::string endpointText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

void setNoInherit(tcp::socket& sock) {
  // A socket that is not open has no handle to mark.
  if (!sock.is_open()) return;
  platform::keepFromChildren(static_cast<platform::NativeSocket>(sock.native_handle()));
}

void setNoInherit(tcp::acceptor& acc) {
  if (!acc.is_open()) return;
  platform::keepFromChildren(static_cast<platform::NativeSocket>(acc.native_handle()));
}

namespace detail {

template <>
bool endOfStream<tcp::socket>(const boost::system::error_code& ec) {
  // For a plain socket only eof counts as the peer's orderly end.
  return ec == asio::error::eof;
}

std::string remoteOf(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  // A peer whose endpoint cannot be read is shown as "unknown".
  return ec ? std::string("unknown") : endpointText(ep);
}

tcp::socket onStreamIo(tcp::socket sock) {
  if (!sock.is_open()) return sock;
  auto& ctx = asio::query(sock.get_executor(), asio::execution::context);
  // Already on the pool's context: returned as it is.
  if (&ctx == &static_cast<asio::execution_context&>(streamIo())) return sock;
  boost::system::error_code ec;
  auto proto = sock.local_endpoint(ec).protocol();
  // The native handle is taken out and wrapped anew on the pool's context, keeping the same
  // protocol.
  auto fd = sock.release(ec);
  // If the handle cannot be taken, the socket stays on its own context.
  if (ec) return sock;
  return tcp::socket(streamIo(), proto, fd);
}

}  // namespace detail

std::unique_ptr<Stream> tcpStream(tcp::socket sock, Transport transport) {
  sock = detail::onStreamIo(std::move(sock));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = detail::remoteOf(sock);
#ifndef _WIN32
  // Direct reads must not block: they return would_block when nothing is waiting.
  sock.non_blocking(true, ec);
#endif
  // A plain socket needs nothing else kept alive, so keep is null.
  auto core = std::make_shared<detail::Core<tcp::socket>>(std::make_unique<tcp::socket>(std::move(sock)), nullptr);
  return std::make_unique<detail::AsioStream<tcp::socket>>(std::move(core), transport, std::move(remote));
}

}  // namespace http
