#include "common/http_server.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <limits>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/beast_stream.h"
#include "common/stream_asio.h"
#include "common/tls.h"
#include "common/memory_http.h"
#include "common/platform/socket.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;

namespace {

class StreamRequest : public Request {
 public:
  StreamRequest(Stream& s, BeastStream& bs, beast::flat_buffer& buf, bhttp::request_parser<bhttp::buffer_body>& p,
                const ConnectionOptions& o)
      : stream_(s), bs_(bs), buf_(buf), parser_(p), idle_(o.bodyIdleTimeout), writeTimeout_(o.writeTimeout) {}

  Result<size_t> readSome(char* out, size_t n) override {
    if (parser_.is_done() || n == 0) return size_t{0};
    if (failed_) return fail("the request body was cut short", ErrorKind::Closed);
    if (expectContinue_ && !continued_) {
      continued_ = true;
      stream_.setWriteDeadline(SteadyClock::now() + writeTimeout_);
      (void)stream_.writeAll("HTTP/1.1 100 Continue\r\n\r\n");
      stream_.setWriteDeadline(std::nullopt);
    }
    for (;;) {
      parser_.get().body().data = out;
      parser_.get().body().size = n;
      stream_.setReadDeadline(SteadyClock::now() + idle_);
      boost::system::error_code ec;
      bhttp::read_some(bs_, buf_, parser_, ec);
      stream_.setReadDeadline(std::nullopt);
      size_t got = n - parser_.get().body().size;
      if (ec == bhttp::error::need_buffer) ec = {};
      if (ec) {
        failed_ = true;
        if (ec == beast::error::timeout) return fail("no body byte for too long", ErrorKind::TimedOut);
        return fail(ec == bhttp::error::partial_message || ec == asio::error::eof ? "unexpected EOF" : ec.message(),
                    ErrorKind::Closed);
      }
      if (got > 0 || parser_.is_done()) return got;
    }
  }

  bool failed() const { return failed_; }
  bool expectContinue_ = false;

 private:
  Stream& stream_;
  BeastStream& bs_;
  beast::flat_buffer& buf_;
  bhttp::request_parser<bhttp::buffer_body>& parser_;
  std::chrono::milliseconds idle_, writeTimeout_;
  bool continued_ = false;
  bool failed_ = false;
};

bool bodyAllowed(int status) { return !(status / 100 == 1 || status == 204 || status == 304); }

// Writes an answer. Each piece must be taken by the peer within the write timeout, so a peer that
// reads slowly but steadily gets all of it and one that stops reading is cut off.
bool writeResponse(Stream& s, BeastStream& bs, const Response& res, bool head, bool keepAlive,
                   std::chrono::milliseconds timeout) {
  struct Deadline {
    Stream& s;
    ~Deadline() { s.setWriteDeadline(std::nullopt); }
  } clear{s};
  auto within = [&] { s.setWriteDeadline(SteadyClock::now() + timeout); };
  constexpr size_t kPiece = 256 * 1024;
  bhttp::response<bhttp::empty_body> msg;
  msg.version(11);
  msg.result(static_cast<unsigned>(res.status));
  for (const auto& h : res.headers) msg.insert(h.name, h.value);
  int64_t length = res.file ? res.file->length : static_cast<int64_t>(res.body.size());
  if (bodyAllowed(res.status)) msg.content_length(static_cast<uint64_t>(length));
  if (res.status != 101) msg.keep_alive(keepAlive);  // an upgrade's answer says Connection itself
  bhttp::response_serializer<bhttp::empty_body> sr(msg);
  boost::system::error_code ec;
  within();
  bhttp::write_header(bs, sr, ec);
  if (ec) return false;
  if (head || !bodyAllowed(res.status)) return true;
  if (!res.file) {
    for (size_t off = 0; off < res.body.size(); off += kPiece) {
      within();
      if (!s.writeAll(std::string_view(res.body).substr(off, kPiece))) return false;
    }
    return true;
  }
  std::vector<char> chunk(kPiece);
  int64_t off = res.file->offset, left = res.file->length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(chunk.size())));
    auto got = res.file->file->pread(chunk.data(), want, off);
    if (!got || *got == 0) return false;  // the file shrank under us: cut the connection
    within();
    if (!s.writeAll(std::string_view(chunk.data(), *got))) return false;
    off += static_cast<int64_t>(*got);
    left -= static_cast<int64_t>(*got);
  }
  return true;
}

// Ends a connection whose request body was not all read: the answer and then the end of our
// side go out, and the rest of the body is read and dropped until the peer ends its side or the
// time is up. Closed at once, the unread bytes would make the system reset the connection, and a
// peer still sending could lose the answer it was given.
void linger(Stream& s, std::chrono::milliseconds limit) {
  s.shutdownWrite();
  s.setReadDeadline(SteadyClock::now() + limit);
  std::vector<char> sink(64 * 1024);
  for (;;) {
    auto n = s.readSome(sink.data(), sink.size());
    if (!n || *n == 0) break;
  }
  s.setReadDeadline(std::nullopt);
}

}  // namespace

namespace {

// The connection loop. owner, when set, holds the stream, which a handler may then take over.
void serveLoop(Stream& stream, std::unique_ptr<Stream>* owner, const Handler& handler,
               const ConnectionOptions& options) {
  BeastStream bs(stream);
  beast::flat_buffer buf;
  std::string remote = stream.remote();
  Transport transport = stream.transport();
  auto waiting = [&](bool w) {
    if (options.onWaiting) options.onWaiting(w);
  };
  for (;;) {
    bhttp::request_parser<bhttp::buffer_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    waiting(true);
    boost::system::error_code ec;
    stream.setReadDeadline(SteadyClock::now() + options.headerTimeout);
    bhttp::read_header(bs, buf, parser, ec);
    stream.setReadDeadline(std::nullopt);
    if (ec) break;
    waiting(false);

    auto& m = parser.get();
    // Bodies come in 64 KiB gulps; an idle connection keeps only what its header needed.
    if (!parser.is_done() && buf.capacity() < 64 * 1024) buf.reserve(64 * 1024);
    StreamRequest req(stream, bs, buf, parser, options);
    req.method = std::string(m.method_string());
    req.target = std::string(m.target());
    size_t q = req.target.find('?');
    req.path = percentDecode(req.target.substr(0, q), false);
    if (q != std::string::npos) req.rawQuery = req.target.substr(q + 1);
    for (const auto& f : m) req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    req.remote = remote;
    req.transport = transport;
    if (auto len = parser.content_length()) req.contentLength = static_cast<int64_t>(*len);
    req.expectContinue_ = iequals(req.header("Expect"), "100-continue");

    Response res;
    bool threw = false;
    try {
      handler(req, res);
    } catch (...) {
      setInternalError(res);
      threw = true;
    }

    if (res.upgrade && res.status == 101) {
      // Taken over: the answer's header goes out and the handler's hook gets the stream. Only a
      // loop that owns its stream can give it away, and only once the request has been read.
      if (owner && *owner && parser.is_done()) {
        bool answered = writeResponse(stream, bs, res, false, true, options.writeTimeout);
        if (!answered) break;
        std::string ahead(static_cast<size_t>(buf.size()), '\0');
        asio::buffer_copy(asio::buffer(ahead), buf.data());
        res.upgrade(prefixedStream(std::move(ahead), std::move(*owner)));
        return;
      }
      setInternalError(res);
      threw = true;
    }

    bool keep = m.keep_alive() && !res.closeConnection && !req.failed() && !threw;
    if (keep && !parser.is_done()) {
      // Read what the handler left unread so the next request starts clean; give up on huge rests.
      if (req.expectContinue_ || (req.contentLength && *req.contentLength > options.drainLimit)) {
        keep = false;
      } else {
        std::vector<char> sink(64 * 1024);
        int64_t drained = 0;
        while (!parser.is_done() && drained < options.drainLimit) {
          auto n = req.readSome(sink.data(), sink.size());
          if (!n || *n == 0) break;
          drained += static_cast<int64_t>(*n);
        }
        keep = parser.is_done();
      }
    }
    bool answered = writeResponse(stream, bs, res, req.method == "HEAD", keep, options.writeTimeout);
    if (answered && keep) continue;
    // Only a connection of our own can be reset by the system; a tunnel or memory stream ends
    // when it is closed.
    if (answered && !parser.is_done() && !req.failed() && (transport == Transport::Tcp || transport == Transport::Tls))
      linger(stream, options.lingerTimeout);
    break;
  }
  stream.close();
}

}  // namespace

void serveConnection(Stream& stream, const Handler& handler, const ConnectionOptions& options) {
  serveLoop(stream, nullptr, handler, options);
}

void serveConnection(std::unique_ptr<Stream> stream, const Handler& handler, const ConnectionOptions& options) {
  Stream& s = *stream;
  serveLoop(s, &stream, handler, options);
}

Result<std::vector<Response>> serveBytes(const Handler& handler, std::string_view bytes, std::string remote,
                                         ConnectionOptions options) {
  // How many requests the bytes hold, and which are HEAD (their answers carry no body).
  std::vector<bool> heads;
  {
    std::string_view rest = bytes;
    while (!rest.empty()) {
      bhttp::request_parser<bhttp::empty_body> p;
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      p.header_limit(64 * 1024);
      boost::system::error_code ec;
      size_t used = 0;
      while (!ec && !p.is_header_done() && used < rest.size())
        used += p.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      if (ec || !p.is_header_done()) {
        heads.push_back(false);  // answered with a close, or waited for until the header deadline
        break;
      }
      heads.push_back(p.get().method() == bhttp::verb::head);
      // Skip the body: what a Content-Length or chunked framing says.
      bhttp::request_parser<bhttp::string_body> whole;
      whole.body_limit(std::numeric_limits<std::uint64_t>::max());
      whole.header_limit(64 * 1024);
      whole.eager(true);
      used = 0;
      ec = {};
      while (!ec && !whole.is_done() && used < rest.size())
        used += whole.put(asio::buffer(rest.data() + used, rest.size() - used), ec);
      if (ec || !whole.is_done()) break;
      rest.remove_prefix(used);
    }
  }
  auto [client, server] = memoryPipe("server", std::move(remote));
  Stream* serverSide = server.get();
  std::thread serving([&] { serveConnection(*serverSide, handler, options); });
  std::thread writing([&] { (void)client->writeAll(bytes); });
  std::vector<Response> out;
  BeastStream bs(*client);
  beast::flat_buffer buf;
  for (bool head : heads) {
    std::optional<bhttp::response_parser<bhttp::string_body>> p;
    boost::system::error_code ec;
    do {  // a 100 Continue comes before the answer proper
      p.emplace();
      p->body_limit(std::numeric_limits<std::uint64_t>::max());
      p->skip(head);
      bhttp::read(bs, buf, *p, ec);
    } while (!ec && p->get().result_int() == 100);
    if (ec) break;
    Response r;
    r.status = static_cast<int>(p->get().result_int());
    for (const auto& f : p->get()) r.headers.push_back({std::string(f.name_string()), std::string(f.value())});
    r.body = std::move(p->get().body());
    out.push_back(std::move(r));
  }
  client->close();
  writing.join();
  serving.join();
  return out;
}

void raiseOpenFileLimit() { platform::raiseOpenFileLimit(); }

namespace {

constexpr std::string_view kBusyBody = "The computer is too busy right now. Try again in a moment.\n";

std::string busyAnswer() {
  return "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Retry-After: 5\r\nConnection: close\r\nContent-Length: " +
         std::to_string(kBusyBody.size()) + "\r\n\r\n" + std::string(kBusyBody);
}

// Answers 503 on a connection that cannot be served, without waiting for the peer.
void refuse(tcp::socket& sock) {
  std::string text = busyAnswer();
  boost::system::error_code ec;
  sock.non_blocking(true, ec);
  sock.write_some(asio::buffer(text), ec);
  sock.shutdown(tcp::socket::shutdown_both, ec);
  sock.close(ec);
}

}  // namespace

struct Server::Impl {
  tcp::acceptor acceptor{streamIo()};
  std::shared_ptr<ssl::context> tls;
  std::atomic<bool> stopping{false};

  struct Conn {
    Stream* stream = nullptr;  // null until the stream exists (a TLS handshake in progress)
    bool waiting = true;       // for a request header
    bool evicted = false;
    SteadyClock::time_point since = SteadyClock::now();
  };
  mutable std::mutex mu;
  std::condition_variable idle;
  std::list<Conn> conns;  // guarded by mu
  size_t evicted = 0;     // guarded by mu: entries closed to make room, still winding down

  // What the error hook has not been told yet; guarded by mu.
  size_t refused = 0, noThread = 0;
  SteadyClock::time_point lastReport{};

  // Closes the connection that has waited longest for a header. Needs mu.
  bool evictOldestWaiting() {
    Conn* oldest = nullptr;
    for (auto& c : conns)
      if (c.waiting && !c.evicted && c.stream && (!oldest || c.since < oldest->since)) oldest = &c;
    if (!oldest) return false;
    oldest->evicted = true;
    ++evicted;
    oldest->stream->close();
    return true;
  }
};

Server::Server() : impl_(std::make_unique<Impl>()) {}

// The receiver's server lives as long as the process; a server that is destroyed (tests) first
// lets its connections end.
Server::~Server() {
  std::unique_lock lock(impl_->mu);
  for (auto& c : impl_->conns)
    if (c.stream) c.stream->close();
  impl_->idle.wait(lock, [&] { return impl_->conns.empty(); });
}

Result<std::unique_ptr<Server>> Server::listen(int port, Bind bind) {
  std::unique_ptr<Server> s(new Server());
  auto& acc = s->impl_->acceptor;
  boost::system::error_code ec;
  auto tryBind = [&](const tcp::endpoint& ep, bool dual) {
    ec = {};
    if (acc.is_open()) acc.close();
    // Kept from children from the start: a child started meanwhile must not inherit the port.
    auto fd = platform::newStreamSocket(ep.protocol().family());
    if (!fd) {
      ec = boost::system::error_code(fd.error(), boost::system::system_category());
      return false;
    }
    acc.assign(ep.protocol(), static_cast<tcp::acceptor::native_handle_type>(*fd), ec);
    if (ec) return false;
    if (dual) acc.set_option(asio::ip::v6_only(false), ec);
    if (platform::reuseAddressForListeners()) acc.set_option(tcp::acceptor::reuse_address(true), ec);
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

Result<void> Server::useTls(const std::string& certFile, const std::string& keyFile) {
  auto ctx = serverTlsContext(certFile, keyFile);
  if (!ctx) return std::unexpected(ctx.error());
  impl_->tls = *ctx;
  return {};
}

int Server::port() const {
  boost::system::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

size_t Server::connections() const {
  std::lock_guard lock(impl_->mu);
  return impl_->conns.size() - impl_->evicted;
}

namespace {

// Accepts one connection, kept from children from the start.
tcp::socket acceptOne(tcp::acceptor& acc, boost::system::error_code& ec) {
  tcp::socket sock(streamIo());
  auto fd = platform::acceptConnection(static_cast<platform::NativeSocket>(acc.native_handle()));
  if (!fd) {
    ec = boost::system::error_code(fd.error(), boost::system::system_category());
    return sock;
  }
  sock.assign(acc.local_endpoint(ec).protocol(), static_cast<tcp::socket::native_handle_type>(*fd), ec);
  return sock;
}

}  // namespace

Error Server::serve(Handler handler) {
  auto shared = std::make_shared<Handler>(std::move(handler));
  Impl* impl = impl_.get();
  auto report = [this, impl](std::unique_lock<std::mutex>& lock) {
    auto now = SteadyClock::now();
    if (!errorHook_ || now - impl->lastReport < std::chrono::seconds(10)) return;
    std::string text;
    if (impl->refused) text = std::to_string(impl->refused) + " connections refused: too many at once";
    if (impl->noThread)
      text += (text.empty() ? "" : "; ") + std::to_string(impl->noThread) + " connections closed: no thread for them";
    impl->refused = impl->noThread = 0;
    impl->lastReport = now;
    lock.unlock();
    errorHook_(text);
    lock.lock();
  };
  for (;;) {
    boost::system::error_code ec;
    tcp::socket sock = acceptOne(impl->acceptor, ec);
    if (impl->stopping) return Error{"server stopped"};
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == boost::system::errc::too_many_files_open_in_system || ec == boost::system::errc::not_enough_memory) {
        // Out of descriptors: make room by closing a connection that only waits, else pause.
        bool made;
        {
          std::lock_guard lock(impl->mu);
          made = impl->evictOldestWaiting();
        }
        if (!made) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        continue;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted ||
          ec == boost::system::errc::protocol_error || ec == asio::error::try_again)
        continue;
      return Error{"accept: " + ec.message()};
    }

    // A plain connection is a stream at once, so it can be closed to make room from the start; a
    // TLS one once its handshake is done.
    std::shared_ptr<Stream> plain;
    auto owned = std::make_shared<tcp::socket>(std::move(sock));
    if (!impl->tls) plain = tcpStream(std::move(*owned));
    std::list<Impl::Conn>::iterator entry;
    {
      std::unique_lock lock(impl->mu);
      if (impl->conns.size() - impl->evicted >= maxConnections_ && !impl->evictOldestWaiting()) {
        ++impl->refused;
        report(lock);
        lock.unlock();
        if (plain) {
          (void)plain->writeAll(busyAnswer());
          plain->close();
        } else {
          refuse(*owned);
        }
        continue;
      }
      entry = impl->conns.insert(impl->conns.end(), Impl::Conn{});
      entry->stream = plain.get();
    }

    auto run = [owned, plain, shared, impl, entry, options = options_]() mutable {
      std::shared_ptr<Stream> stream = plain;
      if (!stream) {
        auto s = acceptTls(std::move(*owned), impl->tls, SteadyClock::now() + options.headerTimeout);
        if (s) stream = std::move(*s);
        std::lock_guard lock(impl->mu);
        entry->stream = stream.get();
        if (stream && (entry->evicted || impl->stopping)) stream->close();
      }
      if (stream) {
        options.onWaiting = [impl, entry](bool w) {
          std::lock_guard lock(impl->mu);
          if (w && !entry->waiting) entry->since = SteadyClock::now();  // idle since its last answer
          entry->waiting = w;
        };
        serveConnection(*stream, *shared, options);
      }
      std::lock_guard lock(impl->mu);
      if (entry->evicted) --impl->evicted;
      impl->conns.erase(entry);
      stream.reset();
      plain.reset();
      impl->idle.notify_all();
    };
    try {
      std::thread(std::move(run)).detach();
    } catch (const std::system_error&) {
      // No thread for it: answer and close this one, keep serving the others.
      std::unique_lock lock(impl->mu);
      impl->conns.erase(entry);
      ++impl->noThread;
      report(lock);
      lock.unlock();
      if (plain) {
        (void)plain->writeAll(busyAnswer());
        plain->close();
      } else if (owned->is_open()) {
        refuse(*owned);
      }
    }
  }
}

void Server::stop() {
  impl_->stopping = true;
  // A blocking accept in another thread wakes when the listening socket is shut down.
  platform::stopAccepting(static_cast<platform::NativeSocket>(impl_->acceptor.native_handle()));
}

}  // namespace http
