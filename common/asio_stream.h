// Byte streams over Asio sockets, for the code that opens connections (the HTTP server, the HTTP
// client, the relay). Everything else sees only http::Stream.
//
// The streams' reads and writes are asynchronous underneath, run by a small pool of I/O threads
// that streamIo() starts once; a caller blocks on a condition variable until its operation is
// done, its read deadline passes or the stream is closed. So deadlines never touch a socket's
// native handle, and one thread may read while another writes (a tunnel does).
#pragma once
#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#ifndef PELORIN_NO_TLS
#include <boost/asio/ssl.hpp>
#endif
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"
#include "common/stream.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
#ifdef PELORIN_NO_TLS
// Built without TLS (Pelorin for Windows, which needs no OpenSSL): the TLS calls below fail.
namespace ssl {
class context;
}
#else
namespace ssl = boost::asio::ssl;
using TlsSocket = ssl::stream<tcp::socket>;
#endif

// The io_context whose threads run every stream's operations. Sockets handed to the factories
// below should be made on it (a plain socket made elsewhere is moved onto it).
asio::io_context& streamIo();

// "127.0.0.1:51234", "[::1]:51234" (IPv4-mapped IPv6 addresses are shown as IPv4).
std::string endpointText(const tcp::endpoint& ep);

// A connected TCP socket as a stream. transport says how the requests on it are to be seen
// (Tcp, or Tunnel for a tunnel carried over a plain connection).
std::unique_ptr<Stream> tcpStream(tcp::socket sock, Transport transport = Transport::Tcp);

#ifndef PELORIN_NO_TLS
// An established TLS stream (handshake done) as a stream. The socket must have been made on
// streamIo(); ctx is kept alive as long as the stream.
std::unique_ptr<Stream> tlsStream(std::unique_ptr<TlsSocket> tls, std::shared_ptr<ssl::context> ctx,
                                  Transport transport = Transport::Tls);
#endif

// A TLS context for a server from PEM files (the certificate file may hold the chain).
Result<std::shared_ptr<ssl::context>> serverTlsContext(const std::string& certFile, const std::string& keyFile);

// Runs the server side of a TLS handshake on an accepted socket, within the deadline.
Result<std::unique_ptr<Stream>> acceptTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                          std::chrono::steady_clock::time_point deadline,
                                          Transport transport = Transport::Tls);

// Runs the client side of a TLS handshake on a connected socket, within the deadline. The server
// name is sent (SNI) and, unless verification is off in ctx, checked against the certificate;
// alpn ("http/1.1") is offered when not empty. *chosenAlpn receives what the server picked.
Result<std::unique_ptr<Stream>> connectTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                           const std::string& serverName, const std::string& alpn,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::string* chosenAlpn = nullptr,
                                           Transport transport = Transport::Tls);

// Marks a socket close-on-exec (and, on Windows, not inheritable).
void setNoInherit(tcp::socket& sock);
void setNoInherit(tcp::acceptor& acc);

}  // namespace http
