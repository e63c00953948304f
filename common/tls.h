// TLS over the Asio streams: server contexts, client contexts, and the handshakes both ways.
// tls.cc has them; a program built without TLS (Pelorin for Windows, which needs no OpenSSL)
// links tls_none.cc instead, where every call fails.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "common/stream.h"
#include "common/stream_asio.h"

namespace boost::asio::ssl {
class context;
}

namespace http {

namespace ssl = boost::asio::ssl;

// Whether this program carries TLS at all.
bool tlsBuilt();

// A TLS context for a server from PEM files (the certificate file may hold the chain).
Result<std::shared_ptr<ssl::context>> serverTlsContext(const std::string& certFile, const std::string& keyFile);

// A TLS context for a client: TLS 1.2 or later. With verifyPeer the peer's certificate must chain
// to the system's trusted certificates or to those in caFile (when named).
Result<std::shared_ptr<ssl::context>> clientTlsContext(bool verifyPeer, const std::string& caFile = {});

// Runs the server side of a TLS handshake on an accepted socket, within the deadline.
Result<std::unique_ptr<Stream>> acceptTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                          std::chrono::steady_clock::time_point deadline,
                                          Transport transport = Transport::Tls);

// Runs the client side of a TLS handshake on a connected socket, within the deadline or until
// cancelled says so. A server name that is not an address is sent (SNI); the name or address is
// checked against the certificate unless verification is off in ctx. alpn, a comma-separated
// list ("http/1.1"), is offered when not empty; *chosenAlpn receives what the server picked.
Result<std::unique_ptr<Stream>> connectTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                           const std::string& serverName, const std::string& alpn,
                                           std::chrono::steady_clock::time_point deadline,
                                           std::string* chosenAlpn = nullptr, Transport transport = Transport::Tls,
                                           const std::function<bool()>& cancelled = {});

}  // namespace http
