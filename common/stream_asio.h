// Byte streams over Asio sockets, for the code that opens connections (the HTTP server, the
// dialler, the relay). Everything else sees only http::Stream.
//
// The streams' reads and writes are asynchronous underneath, run by a small pool of I/O threads
// that streamIo() starts once; a caller blocks on a condition variable until its operation is
// done, its read deadline passes or the stream is closed. So deadlines never touch a socket's
// native handle, and one thread may read while another writes (a tunnel does).
//
// TLS lives apart, in common/tls.h, so a program built without it needs no OpenSSL.
#pragma once
#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <memory>
#include <string>

#include "common/stream.h"

namespace http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The io_context whose threads run every stream's operations. Sockets handed to the factories
// below should be made on it (a plain socket made elsewhere is moved onto it).
asio::io_context& streamIo();

// "127.0.0.1:51234", "[::1]:51234" (IPv4-mapped IPv6 addresses are shown as IPv4).
std::string endpointText(const tcp::endpoint& ep);

// A connected TCP socket as a stream. transport says how the requests on it are to be seen
// (Tcp, or Tunnel for a tunnel carried over a plain connection).
std::unique_ptr<Stream> tcpStream(tcp::socket sock, Transport transport = Transport::Tcp);

// Marks a socket close-on-exec (and, on Windows, not inheritable).
void setNoInherit(tcp::socket& sock);
void setNoInherit(tcp::acceptor& acc);

}  // namespace http
