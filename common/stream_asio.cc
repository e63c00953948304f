#include "common/asio_stream.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/platform/socket.h"

#ifndef PELORIN_NO_TLS
#include <openssl/crypto.h>
#endif

namespace http {

using SteadyClock = std::chrono::steady_clock;

asio::io_context& streamIo() {
  // Made once and never destroyed: streams may outlive any owner that could stop it.
  static asio::io_context* io = [] {
    auto* ctx = new asio::io_context();
    // Kept where it can be found, so the pool's threads run for the life of the process.
    static auto* guard = new asio::executor_work_guard<asio::io_context::executor_type>(ctx->get_executor());
    (void)guard;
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
  if (!sock.is_open()) return;
  platform::keepFromChildren(static_cast<platform::NativeSocket>(sock.native_handle()));
}

void setNoInherit(tcp::acceptor& acc) {
  if (!acc.is_open()) return;
  platform::keepFromChildren(static_cast<platform::NativeSocket>(acc.native_handle()));
}

namespace {

tcp::socket& lowest(tcp::socket& s) { return s; }
#ifndef PELORIN_NO_TLS
tcp::socket& lowest(TlsSocket& s) { return s.next_layer(); }

// The pool's threads run until the process ends and may be closing a TLS stream just then, so
// OpenSSL must not free its shared state at exit under them. The first use of OpenSSL decides
// that; this runs before main, ahead of any other.
[[maybe_unused]] const bool kTlsStateKeptAtExit = OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
#endif

bool isEnd(const boost::system::error_code& ec) {
#ifdef PELORIN_NO_TLS
  return ec == asio::error::eof;
#else
  return ec == asio::error::eof || ec == ssl::error::stream_truncated;
#endif
}

// The shared part of a stream: the socket and what its callers wait for. Handlers on the I/O
// threads hold it too, so it lives until the last operation on it has finished.
template <class S>
struct Core : std::enable_shared_from_this<Core<S>> {
  Core(std::unique_ptr<S> s, std::shared_ptr<ssl::context> c)
      : strand(asio::make_strand(streamIo())), sock(std::move(s)), ctx(std::move(c)) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<S> sock;
  std::shared_ptr<ssl::context> ctx;

  std::mutex readMu;   // one reader at a time
  std::mutex writeMu;  // one writer at a time
  std::mutex mu;       // guards what follows
  std::condition_variable cv;
  std::vector<char> rbuf = std::vector<char>(64 * 1024);
  size_t rpos = 0, rend = 0;
  bool reading = false;
  std::optional<boost::system::error_code> readEnd;
  bool writing = false;
  boost::system::error_code writeEc;
  bool closed = false;
  Stream::Deadline deadline;
  Stream::Deadline writeDeadline;

  // On the strand, before a read or a wait starts: a stream closed meanwhile ends the read.
  bool endedByClose() {
    std::lock_guard l(mu);
    if (!closed) return false;
    reading = false;
    readEnd = asio::error::operation_aborted;
    cv.notify_all();
    return true;
  }

  void startRead() {
    auto self = this->shared_from_this();
    asio::post(strand, [self] {
      if (self->endedByClose()) return;
      self->sock->async_read_some(
          asio::buffer(self->rbuf), asio::bind_executor(self->strand, [self](boost::system::error_code ec, size_t n) {
            std::lock_guard l(self->mu);
            self->reading = false;
            self->rpos = 0;
            self->rend = n;
            if (ec && n == 0) self->readEnd = ec;
            self->cv.notify_all();
          }));
    });
  }

  // Waits on the I/O threads until the socket has something to read, then wakes the reader.
  void startWait() {
    auto self = this->shared_from_this();
    asio::post(strand, [self] {
      if (self->endedByClose()) return;
      lowest(*self->sock).async_wait(
          tcp::socket::wait_read, asio::bind_executor(self->strand, [self](boost::system::error_code ec) {
            std::lock_guard l(self->mu);
            self->reading = false;
            if (ec) self->readEnd = ec;
            self->cv.notify_all();
          }));
    });
  }

  Result<size_t> readSome(char* buf, size_t n) {
    if (n == 0) return size_t{0};
    std::lock_guard rl(readMu);
    std::unique_lock l(mu);
    for (;;) {
      if (rpos < rend) {
        size_t k = std::min(n, rend - rpos);
        std::memcpy(buf, rbuf.data() + rpos, k);
        rpos += k;
        return k;
      }
      if (closed) return fail("the connection was closed", ErrorKind::Closed);
      if (readEnd) {
        if (isEnd(*readEnd)) return size_t{0};
        return fail(readEnd->message(), *readEnd == asio::error::operation_aborted ? ErrorKind::Closed : ErrorKind::Other);
      }
#ifndef _WIN32
      if constexpr (std::is_same_v<S, tcp::socket>) {
        // Bytes already waiting are taken straight into the caller's buffer, on the caller's
        // thread: a long body then costs no hand-over to the I/O threads and no copy per read.
        // Under mu, which the socket's closing also takes, so the handle is still this socket's.
        if (!reading && sock->non_blocking()) {
          boost::system::error_code ec;
          size_t got = sock->read_some(asio::buffer(buf, n), ec);
          if (!ec) return got;
          if (ec != asio::error::would_block && ec != asio::error::try_again) {
            readEnd = ec;
            continue;
          }
          // Nothing yet: the I/O threads wake this reader once something arrives.
          reading = true;
          startWait();
        }
      }
#endif
      if (!reading) {
        reading = true;
        startRead();
      }
      if (deadline) {
        if (SteadyClock::now() >= *deadline) return fail("timeout", ErrorKind::TimedOut);
        cv.wait_until(l, *deadline);
      } else {
        cv.wait(l);
      }
    }
  }

  Result<void> writeAll(std::string_view data) {
    std::lock_guard wl(writeMu);
    std::unique_lock l(mu);
    if (closed) return fail("the connection was closed", ErrorKind::Closed);
    if (writeEc) return fail(writeEc.message(), ErrorKind::Closed);
    if (data.empty()) return {};
    writing = true;
    auto self = this->shared_from_this();
    asio::post(strand, [self, data] {
      {
        std::lock_guard g(self->mu);
        if (self->closed) {
          self->writing = false;
          self->writeEc = asio::error::operation_aborted;
          self->cv.notify_all();
          return;
        }
      }
      asio::async_write(*self->sock, asio::buffer(data.data(), data.size()),
                        asio::bind_executor(self->strand, [self](boost::system::error_code ec, size_t) {
                          std::lock_guard g(self->mu);
                          self->writing = false;
                          self->writeEc = ec;
                          self->cv.notify_all();
                        }));
    });
    // The data belongs to the caller: wait for the operation even when the stream is closed
    // meanwhile (closing aborts it promptly).
    auto done = [&] { return !writing; };
    if (writeDeadline && !cv.wait_until(l, *writeDeadline, done)) {
      // The peer takes nothing in time: end the stream, which aborts the write.
      l.unlock();
      close();
      l.lock();
      cv.wait(l, done);
      return fail("timeout", ErrorKind::TimedOut);
    }
    cv.wait(l, done);
    if (writeEc) return fail(closed ? "the connection was closed" : writeEc.message(), ErrorKind::Closed);
    return {};
  }

  void setDeadline(Stream::Deadline d) {
    std::lock_guard l(mu);
    deadline = d;
    cv.notify_all();
  }

  void setWriteDeadline(Stream::Deadline d) {
    std::lock_guard l(mu);
    writeDeadline = d;
  }

  // A TCP connection sends its FIN after what was written; a TLS one stays as it is (its end
  // is a message of its own, sent when it is closed).
  void shutdownWrite() {
    if constexpr (std::is_same_v<S, tcp::socket>) {
      std::lock_guard wl(writeMu);
      std::lock_guard l(mu);
      if (closed) return;
      auto self = this->shared_from_this();
      asio::post(strand, [self] {
        boost::system::error_code ec;
        self->sock->shutdown(tcp::socket::shutdown_send, ec);
      });
    }
  }

  void close() {
    {
      std::lock_guard l(mu);
      if (closed) return;
      closed = true;
      cv.notify_all();
    }
    auto self = this->shared_from_this();
    asio::post(strand, [self] {
      std::lock_guard l(self->mu);  // not while a reader reads from the handle directly
      boost::system::error_code ec;
      lowest(*self->sock).shutdown(tcp::socket::shutdown_both, ec);
      lowest(*self->sock).close(ec);
    });
  }

  // Runs an asynchronous operation on the strand and waits for it until the deadline.
  template <class Start>
  boost::system::error_code runWithin(SteadyClock::time_point until, Start start) {
    auto self = this->shared_from_this();
    auto done = std::make_shared<std::optional<boost::system::error_code>>();
    asio::post(strand, [self, done, start] {
      start(asio::bind_executor(self->strand, [self, done](boost::system::error_code ec) {
        std::lock_guard l(self->mu);
        *done = ec;
        self->cv.notify_all();
      }));
    });
    std::unique_lock l(mu);
    if (!cv.wait_until(l, until, [&] { return done->has_value(); })) {
      l.unlock();
      close();
      return asio::error::timed_out;
    }
    return **done;
  }
};

template <class S>
class AsioStream final : public Stream {
 public:
  AsioStream(std::shared_ptr<Core<S>> core, Transport t, std::string remote)
      : core_(std::move(core)), transport_(t), remote_(std::move(remote)) {}
  ~AsioStream() override { core_->close(); }

  Result<size_t> readSome(char* buf, size_t n) override { return core_->readSome(buf, n); }
  Result<void> writeAll(std::string_view data) override { return core_->writeAll(data); }
  void setReadDeadline(Deadline d) override { core_->setDeadline(d); }
  void setWriteDeadline(Deadline d) override { core_->setWriteDeadline(d); }
  void shutdownWrite() override { core_->shutdownWrite(); }
  void close() override { core_->close(); }
  Transport transport() const override { return transport_; }
  std::string remote() const override { return remote_; }

 private:
  std::shared_ptr<Core<S>> core_;
  Transport transport_;
  std::string remote_;
};

std::string remoteOf(tcp::socket& s) {
  boost::system::error_code ec;
  auto ep = s.remote_endpoint(ec);
  return ec ? std::string("unknown") : endpointText(ep);
}

// Moves a socket made on another io_context onto the streams' one.
tcp::socket onStreamIo(tcp::socket sock) {
  if (!sock.is_open()) return sock;
  auto& ctx = asio::query(sock.get_executor(), asio::execution::context);
  if (&ctx == &static_cast<asio::execution_context&>(streamIo())) return sock;
  boost::system::error_code ec;
  auto proto = sock.local_endpoint(ec).protocol();
  auto fd = sock.release(ec);
  if (ec) return sock;
  return tcp::socket(streamIo(), proto, fd);
}

[[maybe_unused]] std::string sslText(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "timeout";
  return "TLS handshake: " + ec.message();
}

}  // namespace

std::unique_ptr<Stream> tcpStream(tcp::socket sock, Transport transport) {
  sock = onStreamIo(std::move(sock));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = remoteOf(sock);
#ifndef _WIN32
  // Direct reads must not block: they return would_block when nothing is waiting.
  sock.non_blocking(true, ec);
#endif
  auto core = std::make_shared<Core<tcp::socket>>(std::make_unique<tcp::socket>(std::move(sock)), nullptr);
  return std::make_unique<AsioStream<tcp::socket>>(std::move(core), transport, std::move(remote));
}

#ifdef PELORIN_NO_TLS

Result<std::shared_ptr<ssl::context>> serverTlsContext(const std::string&, const std::string&) {
  return fail("built without TLS", ErrorKind::Invalid);
}

Result<std::unique_ptr<Stream>> acceptTls(tcp::socket, std::shared_ptr<ssl::context>, SteadyClock::time_point,
                                          Transport) {
  return fail("built without TLS", ErrorKind::Invalid);
}

Result<std::unique_ptr<Stream>> connectTls(tcp::socket, std::shared_ptr<ssl::context>, const std::string&,
                                           const std::string&, SteadyClock::time_point, std::string*, Transport) {
  return fail("built without TLS", ErrorKind::Invalid);
}

#else

std::unique_ptr<Stream> tlsStream(std::unique_ptr<TlsSocket> tls, std::shared_ptr<ssl::context> ctx,
                                  Transport transport) {
  std::string remote = remoteOf(tls->next_layer());
  auto core = std::make_shared<Core<TlsSocket>>(std::move(tls), std::move(ctx));
  return std::make_unique<AsioStream<TlsSocket>>(std::move(core), transport, std::move(remote));
}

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

Result<std::unique_ptr<Stream>> acceptTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                          SteadyClock::time_point deadline, Transport transport) {
  sock = onStreamIo(std::move(sock));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = remoteOf(sock);
  auto core = std::make_shared<Core<TlsSocket>>(std::make_unique<TlsSocket>(std::move(sock), *ctx), ctx);
  ec = core->runWithin(deadline, [core = core.get()](auto handler) {
    core->sock->async_handshake(ssl::stream_base::server, std::move(handler));
  });
  if (ec) {
    core->close();
    return fail(sslText(ec), ec == asio::error::timed_out ? ErrorKind::TimedOut : ErrorKind::Refused);
  }
  return std::unique_ptr<Stream>(std::make_unique<AsioStream<TlsSocket>>(std::move(core), transport, std::move(remote)));
}

Result<std::unique_ptr<Stream>> connectTls(tcp::socket sock, std::shared_ptr<ssl::context> ctx,
                                           const std::string& serverName, const std::string& alpn,
                                           SteadyClock::time_point deadline, std::string* chosenAlpn,
                                           Transport transport) {
  sock = onStreamIo(std::move(sock));
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote = remoteOf(sock);
  auto tls = std::make_unique<TlsSocket>(std::move(sock), *ctx);
  SSL* h = tls->native_handle();
  if (!serverName.empty()) {
    asio::ip::make_address(serverName, ec);
    bool isName = bool(ec);
    if (isName && !SSL_set_tlsext_host_name(h, serverName.c_str()))
      return fail("TLS: cannot set the server name", ErrorKind::Invalid);
    // Checked against the certificate when the context verifies peers.
    SSL_set1_host(h, serverName.c_str());
  }
  if (!alpn.empty()) {
    std::string wire(1, static_cast<char>(alpn.size()));
    wire += alpn;
    SSL_set_alpn_protos(h, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
  }
  auto core = std::make_shared<Core<TlsSocket>>(std::move(tls), ctx);
  ec = core->runWithin(deadline, [core = core.get()](auto handler) {
    core->sock->async_handshake(ssl::stream_base::client, std::move(handler));
  });
  if (ec) {
    core->close();
    return fail(sslText(ec), ec == asio::error::timed_out ? ErrorKind::TimedOut : ErrorKind::Refused);
  }
  if (chosenAlpn) {
    const unsigned char* p = nullptr;
    unsigned len = 0;
    SSL_get0_alpn_selected(core->sock->native_handle(), &p, &len);
    chosenAlpn->assign(reinterpret_cast<const char*>(p ? p : reinterpret_cast<const unsigned char*>("")), len);
  }
  return std::unique_ptr<Stream>(std::make_unique<AsioStream<TlsSocket>>(std::move(core), transport, std::move(remote)));
}

#endif  // PELORIN_NO_TLS

}  // namespace http
