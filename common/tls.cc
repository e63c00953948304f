/*
 * Builds OpenSSL contexts through Boost.Asio and runs TLS handshakes on TCP sockets, handing back
 * the shared Asio stream type. Both handshakes prepare the socket the same way: stream I/O, no
 * Nagle delay, remote address taken first. They then wrap an ssl::stream in a Core and run the
 * asynchronous handshake through runWithin under a deadline. On failure the core is closed, and
 * the error code is mapped to text by sslText and to an ErrorKind by sslKind. Before its handshake
 * the client side sets SNI or an address check and the ALPN list, and afterwards it reads the
 * chosen protocol.
 */
#include "common/tls.h"

#include <boost/asio/ssl.hpp>
#include <openssl/crypto.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "common/stream_asio_core.h"

namespace http {

using TlsSocket = ssl::stream<tcp::socket>;
using SteadyClock = std::chrono::steady_clock;

namespace detail {

// For the TLS socket, both a plain eof and stream_truncated (the peer closed TCP without a TLS
// close_notify) count as end of stream.
template <>
bool endOfStream<TlsSocket>(const boost::system::error_code& ec) {
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
}

}  // namespace detail

namespace {

// The pool's threads run until the process ends and may be closing a TLS stream just then, so
// OpenSSL must not free its shared state at exit under them. The first use of OpenSSL decides
// that; this runs before main, ahead of any other.
[[maybe_unused]] const bool kTlsStateKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;

std::string sslText(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "timeout";
  if (ec == asio::error::operation_aborted) return "TLS handshake: cancelled";
  return "TLS handshake: " + ec.message();
}

// Matches the split in sslText; any handshake failure other than a timeout or a cancel is reported
// as Refused.
ErrorKind sslKind(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return ErrorKind::TimedOut;
  if (ec == asio::error::operation_aborted) return ErrorKind::Cancelled;
  return ErrorKind::Refused;
}

// "h2,http/1.1" as the wire list: each name after its length byte.
std::string alpnWire(const std::string& list) {
  std::string wire;
  size_t pos = 0;
  // pos <= size lets the piece after the last comma be visited, and the loop stops at pos == size
  // + 1. Empty names are dropped, and so are names of 256 bytes or more, whose length cannot fit
  // one byte. Example: "h2,http/1.1" gives byte 2, "h2", byte 8, "http/1.1"; "a,,b" skips the
  // empty middle piece.
  while (pos <= list.size()) {
    size_t comma = list.find(',', pos);
    if (comma == std::string::npos) comma = list.size();
    std::string p = list.substr(pos, comma - pos);
    if (!p.empty() && p.size() < 256) {
      wire.push_back(static_cast<char>(p.size()));
      wire += p;
    }
    pos = comma + 1;
  }
  return wire;
}

}  // namespace

// Lets callers ask at run time whether the TLS calls can work; in this build it returns true.
bool tlsBuilt() { return true; }

// TLS 1.2 and later only, since SSLv2, SSLv3, TLS 1.0 and 1.1 are switched off; single_dh_use asks
// for a fresh DH key on each handshake. A certificate or key that fails to load is reported as
// Invalid, with the file name.
Result<std::shared_ptr<ssl::context>> serverTlsContext(const std::string& certFile, const std::string& keyFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
  boost::system::error_code ec;
  ctx->use_certificate_chain_file(certFile, ec);
  if (ec) return fail("certificate " + certFile + ": " + ec.message(), ErrorKind::Invalid);
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) return fail("key " + keyFile + ": " + ec.message(), ErrorKind::Invalid);
  return ctx;
}

Result<std::shared_ptr<ssl::context>> clientTlsContext(bool verifyPeer, const std::string& caFile) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  if (verifyPeer) {
    ctx->set_default_verify_paths(ec);  // where the system has none, only caFile is trusted
    if (!caFile.empty()) {
      ctx->load_verify_file(caFile, ec);
      // A named CA file that cannot be loaded is reported as NotFound.
      if (ec) return fail("certificates " + caFile + ": " + ec.message(), ErrorKind::NotFound);
    }
    ctx->set_verify_mode(ssl::verify_peer);
  } else {
    ctx->set_verify_mode(ssl::verify_none);
  }
  return ctx;
}

Result<std::unique_ptr<Stream>> acceptTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                          SteadyClock::time_point deadline, Transport transport) {
  sock = detail::onStreamIo(std::move(sock));
  boost::system::error_code ec;
  // A failure to turn off Nagle is ignored, since ec is overwritten by the handshake result.
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = detail::remoteOf(sock);
  auto core = std::make_shared<detail::Core<TlsSocket>>(std::make_unique<TlsSocket>(std::move(sock), *ctx), ctx);
  // The lambda captures the raw Core pointer; the shared_ptr in this frame keeps the Core alive
  // through the whole runWithin call.
  ec = core->runWithin(deadline, [core = core.get()](auto handler) {
    core->sock->async_handshake(ssl::stream_base::server, std::move(handler));
  });
  if (ec) {
    core->close();
    return fail(sslText(ec), sslKind(ec));
  }
  return std::unique_ptr<Stream>(
      std::make_unique<detail::AsioStream<TlsSocket>>(std::move(core), transport, std::move(remote)));
}

Result<std::unique_ptr<Stream>> connectTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                           const std::string& serverName, const std::string& alpn,
                                           SteadyClock::time_point deadline, std::string* chosenAlpn,
                                           Transport transport, const std::function<bool()>& cancelled) {
  sock = detail::onStreamIo(std::move(sock));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = detail::remoteOf(sock);
  auto tls = std::make_unique<TlsSocket>(std::move(sock), *ctx);
  SSL* h = tls->native_handle();
  if (!serverName.empty()) {
    // make_address fails only when serverName is not a literal IPv4 or IPv6 address, and in that
    // case it is treated as a host name.
    asio::ip::make_address(serverName, ec);
    bool isName = bool(ec);
    // Checked against the certificate when the context verifies peers: a name against its
    // names, an address against its addresses.
    if (isName) {
      // SNI is sent only for names. SSL_set1_host names the host the certificate must match, which
      // counts only when the context verifies peers.
      if (!SSL_set_tlsext_host_name(h, serverName.c_str()))
        return fail("TLS: cannot set the server name", ErrorKind::Invalid);
      SSL_set1_host(h, serverName.c_str());
    } else {
      // For an address, the certificate must carry it as an IP address.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(h), serverName.c_str());
    }
  }
  // An ALPN extension is offered only when at least one usable name remains; a list such as ","
  // offers none.
  if (std::string wire = alpnWire(alpn); !wire.empty())
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  auto core = std::make_shared<detail::Core<TlsSocket>>(std::move(tls), ctx);
  // Unlike the server side, the client handshake is also given cancelled, so it can stop early.
  ec = core->runWithin(
      deadline,
      [core = core.get()](auto handler) { core->sock->async_handshake(ssl::stream_base::client, std::move(handler)); },
      cancelled);
  if (ec) {
    core->close();
    return fail(sslText(ec), sslKind(ec));
  }
  if (chosenAlpn) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    // When no protocol was agreed, OpenSSL leaves p null and len 0, so an empty string is
    // assigned.
    SSL_get0_alpn_selected(core->sock->native_handle(), &p, &len);
    chosenAlpn->assign(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), len);
  }
  return std::unique_ptr<Stream>(
      std::make_unique<detail::AsioStream<TlsSocket>>(std::move(core), transport, std::move(remote)));
}

}  // namespace http
