#include "common/http_server.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <limits>
#include <optional>
#include <thread>

#ifdef _WIN32
#include <winsock2.h>
#else
#include <poll.h>
#include <sys/socket.h>
#endif

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

constexpr int64_t kDrainLimit = 128LL << 20;

// A socket whose reads may carry a deadline (used while waiting for a request header).
class TimedStream {
 public:
  using executor_type = tcp::socket::executor_type;
  explicit TimedStream(tcp::socket& s) : sock_(s) {}
  executor_type get_executor() { return sock_.get_executor(); }
  void setDeadline(std::optional<SteadyTime> d) { deadline_ = d; }

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    if (deadline_ && !waitReadable(ec)) return 0;
    return sock_.read_some(b, ec);
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return sock_.write_some(b, ec);
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    return sock_.write_some(b);
  }

 private:
  bool waitReadable(boost::system::error_code& ec) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      ec = beast::error::timeout;
      return false;
    }
#ifdef _WIN32
    WSAPOLLFD p{};
    p.fd = sock_.native_handle();
    p.events = POLLRDNORM;
    int rc = WSAPoll(&p, 1, static_cast<int>(left.count()));
#else
    pollfd p{};
    p.fd = sock_.native_handle();
    p.events = POLLIN;
    int rc;
    do {
      rc = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (rc < 0 && errno == EINTR);
#endif
    if (rc == 0) {
      ec = beast::error::timeout;
      return false;
    }
    return true;
  }

  tcp::socket& sock_;
  std::optional<SteadyTime> deadline_;
};

std::string addressText(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  if (a.is_v6()) return "[" + a.to_string() + "]:" + std::to_string(ep.port());
  return a.to_string() + ":" + std::to_string(ep.port());
}

class BeastRequest : public Request {
 public:
  BeastRequest(TimedStream& s, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p)
      : stream_(s), buf_(buf), parser_(p) {}

  Result<size_t> readSome(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    if (expectContinue_ && !continued_) {
      continued_ = true;
      boost::system::error_code ec;
      asio::write(stream_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), ec);
    }
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      boost::system::error_code ec;
      bhttp::read_some(stream_, buf_, parser_, ec);
      size_t got = n - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        return fail(ec == bhttp::error::partial_message || ec == asio::error::eof ? "unexpected EOF" : ec.message());
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool failed() const { return failed_; }
  bool expectContinue_ = false;

 private:
  TimedStream& stream_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  bool continued_ = false;
  bool failed_ = false;
};

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

bool writeResponse(TimedStream& s, tcp::socket& sock, const Response& res, bool head, bool keepAlive) {
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  for (const auto& h : res.headers) msg.insert(h.name, h.value);
  int64_t length = res.file ? res.file->length : static_cast<int64_t>(res.body.size());
  if (bodyAllowed(res.status)) msg.content_length(static_cast<uint64_t>(length));
  msg.keep_alive(keepAlive);
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  boost::system::error_code ec;
  bhttp::write_header(s, sr, ec);
  if (ec) return false;
  if (head || !bodyAllowed(res.status)) return true;
  if (!res.file) {
    asio::write(sock, asio::buffer(res.body), ec);
    return !ec;
  }
  std::vector<char> chunk(256 * 1024);
  int64_t off = res.file->offset, left = res.file->length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    auto got = res.file->file->pread(chunk.data(), want, off);
    if (!got || *got == 0) return false;  // the file shrank under us: cut the connection
    asio::write(sock, asio::buffer(chunk.data(), *got), ec);
    if (ec) return false;
    off += static_cast<int64_t>(*got);
    left -= static_cast<int64_t>(*got);
  }
  return true;
}

void serveConnection(tcp::socket sock, const Handler& handler, std::chrono::milliseconds headerTimeout) {
  boost::system::error_code ec;
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  if (auto ep = sock.remote_endpoint(ec); !ec) remote = addressText(ep);
  TimedStream stream(sock);
  beast::flat_buffer buf;
  buf.reserve(64 * 1024);  // otherwise bodies are read a few hundred bytes at a time
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    stream.setDeadline(std::chrono::steady_clock::now() + headerTimeout);
    bhttp::read_header(stream, buf, parser, ec);
    stream.setDeadline(std::nullopt);
    if (ec) break;

    auto& m = parser.get();
    BeastRequest req(stream, buf, parser);
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    size_t q = req.target.find('?');
    req.path = percentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : m) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.remote = remote;
    if (auto len = parser.content_length()) req.contentLength = static_cast<int64_t>(*len);
    req.expectContinue_ = iequals(req.header("Expect"), "100-continue");

    Response res;
    handler(req, res);

    bool keep = m.keep_alive() && !res.closeConnection && !req.failed();
    if (keep && !parser.is_done()) {
      // Read what the handler left unread so the next request starts clean; give up on huge rests.
      if (req.expectContinue_ || (req.contentLength && *req.contentLength > kDrainLimit)) {
        keep = false;
      } else {
        std::vector<char> sink(64 * 1024);
        int64_t drained = 0;
        while (!parser.is_done() && drained < kDrainLimit) {
          auto n = req.readSome(sink.data(), sink.size());
          if (!n || *n == 0) break;
          drained += static_cast<int64_t>(*n);
        }
        keep = parser.is_done();
      }
    }
    if (!writeResponse(stream, sock, res, req.method == "HEAD", keep) || !keep) break;
  }
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  std::atomic<bool> stopping{false};
  std::mutex mu;
  std::condition_variable idle;
  int connections = 0;  // guarded by mu: connection threads still using io's socket service
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

// The receiver's server lives as long as the process; a server that is destroyed (tests) first
// lets its connections end, since their sockets belong to its io_context.
Server::~Server() {
  std::unique_lock lock(impl_->mu);
  impl_->idle.wait(lock, [&] { return impl_->connections == 0; });
}

Result<std::unique_ptr<Server>> Server::listen(int port, Bind bind) {
  std::unique_ptr<Server> s(new Server());
  auto& acc = s->impl_->acceptor;
  boost::system::error_code ec;
  auto tryBind = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    if (acc.is_open()) acc.close();
    acc.open(ep.protocol(), ec);
    if (ec) return false;
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
#ifndef _WIN32
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
    acc.bind(ep, ec);
    if (ec) return false;
    acc.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  bool ok = false;
  if (bind == Bind::LoopbackOnly) {
    ok = tryBind(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), false);
  } else {
    ok = tryBind(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)), true);
    if (!ok && ec != asio::error::address_in_use)
      ok = tryBind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)), false);
  }
  if (!ok) return fail("listen tcp :" + std::to_string(port) + ": " + ec.message());
  return s;
}

int Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

Error Server::serve(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock(impl_->io);
    impl_->acceptor.accept(sock, ec);
    if (impl_->stopping) return Error{"server stopped"};
    if (ec) {
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      return Error{"accept: " + ec.message()};
    }
    // Connections live as long as their client keeps them; only a destroyed server waits for them.
    {
      std::lock_guard lock(impl_->mu);
      ++impl_->connections;
    }
    auto owned = std::make_unique<tcp::socket>(std::move(sock));
    std::thread([owned = std::move(owned), shared, impl = impl_.get(), timeout = headerTimeout_]() mutable {
      serveConnection(std::move(*owned), *shared, timeout);
      owned.reset();
      std::lock_guard lock(impl->mu);
      --impl->connections;
      impl->idle.notify_all();
    }).detach();
  }
}

void Server::stop() {
  impl_->stopping = true;
  // A blocking accept in another thread wakes when the listening socket is shut down.
#ifdef _WIN32
  ::closesocket(impl_->acceptor.native_handle());
#else
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
#endif
}

}  // namespace http
