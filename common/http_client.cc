#include "common/http_client.h"

#include "common/asio_stream.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <algorithm>
#include <condition_variable>
#include <array>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#ifndef PELORIN_NO_TLS
#include <boost/asio/ssl.hpp>
#include <openssl/ssl.h>
#endif

namespace http {

namespace asio = boost::asio;
#ifndef PELORIN_NO_TLS
namespace ssl = boost::asio::ssl;
#endif
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;
using boost::system::error_code;

std::string ClientResponse::header(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? h->value : std::string();
}

namespace {

struct Url {
  bool tls = false;
  std::string host, port, target;
};

Result<Url> parseUrl(const std::string& url) {
  Url u;
  std::string rest;
  if (url.starts_with("http://")) {
    rest = url.substr(7);
  } else if (url.starts_with("https://")) {
    rest = url.substr(8);
    u.tls = true;
#ifdef PELORIN_NO_TLS
    return fail("this program is built without TLS: " + url, ErrorKind::Invalid);
#endif
  } else {
    return fail("unsupported URL " + url, ErrorKind::Invalid);
  }
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target.front() == '?') u.target.insert(0, "/");
  std::string defaultPort = u.tls ? "443" : "80";
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return fail("bad URL " + url, ErrorKind::Invalid);
    u.host = authority.substr(1, end - 1);
    u.port = end + 1 < authority.size() && authority[end + 1] == ':' ? authority.substr(end + 2) : defaultPort;
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? defaultPort : authority.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty() || u.port.find_first_not_of("0123456789") != std::string::npos)
    return fail("bad URL " + url, ErrorKind::Invalid);
  return u;
}

[[maybe_unused]] bool isIpLiteral(const std::string& host) {
  error_code ec;
  (void)asio::ip::make_address(host, ec);
  return !ec;
}

// The one thread that does every socket operation of a client and of the streams it hands
// over; callers block on their own threads until their operation ends.
struct Engine {
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Engine() {
    work.reset();
    io.stop();
    thread.join();
  }
};

enum class Abort { None, TimedOut, Cancelled, Closed };

Error netError(const error_code& ec, std::string_view what) {
  std::string text = std::string(what) + ": " + ec.message();
  if (ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
      ec == asio::error::connection_reset || ec == asio::error::broken_pipe
#ifndef PELORIN_NO_TLS
      || ec == ssl::error::stream_truncated
#endif
      )
    return Error{text, ErrorKind::Closed};
  if (ec == asio::error::connection_refused) return Error{text, ErrorKind::Refused};
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again ||
      ec == asio::error::no_data)
    return Error{text, ErrorKind::NotFound};
  if (ec == asio::error::timed_out) return Error{text, ErrorKind::TimedOut};
  if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit) return Error{text, ErrorKind::TooBig};
  if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category()) return Error{text, ErrorKind::Invalid};
  return Error{text, ErrorKind::Other};
}

// One connection, plain or TLS. Its socket is only ever touched on the engine's thread.
struct Conn {
  Conn(std::shared_ptr<Engine> e, std::shared_ptr<ssl::context> ctx, bool useTls)
      : engine(std::move(e)), tlsContext(std::move(ctx)), resolver(engine->io) {
#ifdef PELORIN_NO_TLS
    (void)useTls;
    plain.emplace(engine->io);
#else
    if (useTls) tls.emplace(engine->io, *tlsContext);
    else plain.emplace(engine->io);
#endif
  }
  ~Conn() {
    error_code ec;
    socket().close(ec);
  }

  std::shared_ptr<Engine> engine;
  std::shared_ptr<ssl::context> tlsContext;
  tcp::resolver resolver;
  std::optional<tcp::socket> plain;
#ifdef PELORIN_NO_TLS
  struct NoTls {};
  std::optional<NoTls> tls;  // never set
#else
  std::optional<ssl::stream<tcp::socket>> tls;
#endif
  beast::flat_buffer buf;  // bytes read past the last answer (an upgraded stream's first bytes)
  bool reused = false;
  std::atomic<bool> broken{false};  // closed under an operation: never back into the pool
  std::string remote;

#ifdef PELORIN_NO_TLS
  tcp::socket& socket() { return *plain; }
#else
  tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }
#endif
  template <class F>
  void withStream(F&& f) {
#ifndef PELORIN_NO_TLS
    if (tls) return f(*tls);
#endif
    f(*plain);
  }

  // Ends what is in progress and returns once it is done. A plain socket whose read deadline
  // passed stays usable; anything else is closed. Never called on the engine's thread; every
  // handler refers to the connection by plain pointer, since the caller keeps it alive until
  // its operation has ended.
  void abort(bool keepOpen = false) {
    if (!keepOpen || tls) broken = true;
    std::promise<void> finished;
    asio::post(engine->io, [this, keepOpen, &finished] {
      error_code ec;
      resolver.cancel();
      if (keepOpen && !tls) {
        socket().cancel(ec);
      } else {
        socket().shutdown(tcp::socket::shutdown_both, ec);
        socket().close(ec);
      }
      finished.set_value();
    });
    finished.get_future().wait();
  }

  using Done = std::function<void(error_code, size_t)>;
  using DeadlineFn = std::function<std::optional<TimePoint>()>;

  // Starts an operation on the engine's thread and waits for its end. Past the deadline or once
  // cancelled, the connection is aborted and the operation ends with that reason.
  Result<size_t> run(std::function<void(Done)> start, const DeadlineFn& deadline, const CancelToken* cancel,
                     const std::atomic<bool>* closed, std::string_view what, bool keepOpenOnTimeout = false) {
    struct State {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      error_code ec;
      size_t n = 0;
    };
    auto st = std::make_shared<State>();
    Done done = [st](error_code ec, size_t n) {
      std::lock_guard lock(st->mu);
      st->ec = ec;
      st->n = n;
      st->done = true;
      st->cv.notify_all();
    };
    asio::post(engine->io, [start = std::move(start), done] { start(done); });
    Abort reason = Abort::None;
    std::unique_lock lock(st->mu);
    while (!st->done) {
      if (reason != Abort::None) {
        st->cv.wait(lock);
        continue;
      }
      auto now = Steady::now();
      std::optional<TimePoint> dl = deadline ? deadline() : std::nullopt;
      if (closed && *closed) reason = Abort::Closed;
      else if (cancel && cancel->cancelled()) reason = Abort::Cancelled;
      else if (dl && now >= *dl) reason = Abort::TimedOut;
      if (reason != Abort::None) {
        lock.unlock();
        abort(reason == Abort::TimedOut && keepOpenOnTimeout);
        lock.lock();
        continue;
      }
      // Cancellation and a deadline moved by another thread are seen within this slice.
      TimePoint until = now + std::chrono::milliseconds(20);
      if (dl) until = std::min(until, *dl);
      st->cv.wait_until(lock, until);
    }
    switch (reason) {
      case Abort::TimedOut: return fail(std::string(what) + ": timed out", ErrorKind::TimedOut);
      case Abort::Cancelled: return fail(std::string(what) + ": cancelled", ErrorKind::Cancelled);
      case Abort::Closed: return fail(std::string(what) + ": closed", ErrorKind::Closed);
      case Abort::None: break;
    }
    if (st->ec) {
      if (st->ec == asio::error::operation_aborted && closed && *closed)
        return fail(std::string(what) + ": closed", ErrorKind::Closed);
      broken = true;
      return std::unexpected(netError(st->ec, what));
    }
    return st->n;
  }
};

using ConnPtr = std::shared_ptr<Conn>;


// An upgraded connection handed over as a byte stream.
class ClientStream : public Stream {
 public:
  explicit ClientStream(ConnPtr c) : conn_(std::move(c)) {}
  ~ClientStream() override { close(); }

  Result<size_t> readSome(char* buf, size_t n) override {
    if (closed_) return fail("stream closed", ErrorKind::Closed);
    if (n == 0) return size_t{0};
    std::lock_guard readLock(readMu_);
    if (conn_->buf.size() > 0) {
      size_t k = asio::buffer_copy(asio::buffer(buf, n), conn_->buf.data());
      conn_->buf.consume(k);
      return k;
    }
    auto r = conn_->run(
        [c = conn_.get(), buf, n](Conn::Done done) { c->withStream([&](auto& s) { s.async_read_some(asio::buffer(buf, n), done); }); },
        [this] {
          std::lock_guard lock(deadlineMu_);
          return deadline_;
        },
        nullptr, &closed_, "read", true);
    if (!r && r.error().kind == ErrorKind::Closed && !closed_) return size_t{0};
    return r;
  }

  Result<void> writeAll(std::string_view data) override {
    if (closed_) return fail("stream closed", ErrorKind::Closed);
    std::lock_guard writeLock(writeMu_);
    auto r = conn_->run(
        [c = conn_.get(), data](Conn::Done done) {
          c->withStream([&](auto& s) { asio::async_write(s, asio::buffer(data.data(), data.size()), done); });
        },
        nullptr, nullptr, &closed_, "write");
    if (!r) return std::unexpected(r.error());
    return {};
  }

  void setReadDeadline(Deadline d) override {
    std::lock_guard lock(deadlineMu_);
    deadline_ = d;
  }

  void close() override {
    if (closed_.exchange(true)) return;
    conn_->abort();
  }

  Transport transport() const override { return conn_->tls ? Transport::Tls : Transport::Tcp; }
  std::string remote() const override { return conn_->remote; }

 private:
  ConnPtr conn_;
  std::atomic<bool> closed_{false};
  std::mutex readMu_, writeMu_, deadlineMu_;
  Deadline deadline_;
};

[[maybe_unused]] std::string alpnWire(const std::string& list) {
  std::string wire;
  size_t pos = 0;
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

class Client : public HttpClient {
 public:
  explicit Client(ClientOptions o) : opt_(std::move(o)), engine_(std::make_shared<Engine>()) {
    if (opt_.connectionsPerHost == 0) opt_.connectionsPerHost = 1;
  }

  Result<ClientResponse> send(const ClientRequest& req) override {
    ClientResponse out;
    auto r = exchange(req, false, &out);
    if (!r) return std::unexpected(r.error());
    return out;
  }

  Result<std::unique_ptr<Stream>> upgrade(const ClientRequest& req, ClientResponse* head) override {
    ClientResponse out;
    auto r = exchange(req, true, &out);
    if (head) *head = out;
    if (!r) return std::unexpected(r.error());
    return std::unique_ptr<Stream>(std::make_unique<ClientStream>(std::move(*r)));
  }

 private:
  struct Pool {
    std::vector<ConnPtr> idle;
    size_t total = 0;  // idle and in use
  };

#ifndef PELORIN_NO_TLS
  Result<std::shared_ptr<ssl::context>> tlsContext() {
    std::lock_guard lock(tlsMu_);
    if (tls_) return tls_;
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    error_code ec;
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                     ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    if (opt_.verifyPeer) {
      ctx->set_default_verify_paths(ec);  // where the system has none, only caFile is trusted
      if (!opt_.caFile.empty()) {
        ctx->load_verify_file(opt_.caFile, ec);
        if (ec) return fail("certificates " + opt_.caFile + ": " + ec.message(), ErrorKind::NotFound);
      }
      ctx->set_verify_mode(ssl::verify_peer);
    } else {
      ctx->set_verify_mode(ssl::verify_none);
    }
    tls_ = ctx;
    return ctx;
  }
#endif

  // A kept-alive connection to reuse, or nullptr with a slot reserved for a new one.
  Result<ConnPtr> acquire(const std::string& key, std::optional<TimePoint> deadline, const CancelToken* cancel) {
    std::unique_lock lock(mu_);
    for (;;) {
      Pool& p = pools_[key];
      if (!p.idle.empty()) {
        ConnPtr c = std::move(p.idle.back());
        p.idle.pop_back();
        c->reused = true;
        return c;
      }
      if (p.total < opt_.connectionsPerHost) {
        ++p.total;
        return ConnPtr();
      }
      auto now = Steady::now();
      if (cancel && cancel->cancelled()) return fail("waiting for a connection: cancelled", ErrorKind::Cancelled);
      if (deadline && now >= *deadline) return fail("waiting for a connection: timed out", ErrorKind::TimedOut);
      TimePoint until = now + std::chrono::milliseconds(20);
      if (deadline) until = std::min(until, *deadline);
      cv_.wait_until(lock, until);
    }
  }

  // Returns a connection's slot: kept alive for the next request, or given up.
  void release(const std::string& key, ConnPtr c, bool keep) {
    {
      std::lock_guard lock(mu_);
      Pool& p = pools_[key];
      if (keep && c && !c->broken) {
        p.idle.push_back(std::move(c));
      } else {
        --p.total;
      }
    }
    cv_.notify_all();
  }

  Result<ConnPtr> connect(const Url& u, std::optional<TimePoint> deadline, const CancelToken* cancel) {
    std::shared_ptr<ssl::context> ctx;
#ifndef PELORIN_NO_TLS
    if (u.tls) {
      auto c = tlsContext();
      if (!c) return std::unexpected(c.error());
      ctx = *c;
    }
#endif
    auto conn = std::make_shared<Conn>(engine_, ctx, u.tls);
    TimePoint connectBy = Steady::now() + opt_.connectTimeout;
    if (deadline) connectBy = std::min(connectBy, *deadline);
    Conn::DeadlineFn dl = [connectBy] { return std::optional<TimePoint>(connectBy); };
    std::string where = u.host + ":" + u.port;

    tcp::resolver::results_type results;
    auto r = conn->run(
        [c = conn.get(), &u, &results](Conn::Done done) {
          c->resolver.async_resolve(u.host, u.port, [&results, done](error_code ec, tcp::resolver::results_type rs) {
            results = std::move(rs);
            done(ec, 0);
          });
        },
        dl, cancel, nullptr, "resolve " + u.host);
    if (!r) return std::unexpected(r.error());
    tcp::endpoint peer;
    r = conn->run(
        [c = conn.get(), &results, &peer](Conn::Done done) {
          asio::async_connect(c->socket(), results, [&peer, done](error_code ec, const tcp::endpoint& e) {
            peer = e;
            done(ec, 0);
          });
        },
        dl, cancel, nullptr, "connect " + where);
    if (!r) return std::unexpected(r.error());
    conn->remote = endpointText(peer);
    setNoInherit(conn->socket());
    error_code ec;
    conn->socket().set_option(tcp::no_delay(true), ec);

#ifndef PELORIN_NO_TLS
    if (u.tls) {
      SSL* s = conn->tls->native_handle();
      if (!isIpLiteral(u.host)) SSL_set_tlsext_host_name(s, u.host.c_str());
      if (opt_.verifyPeer) conn->tls->set_verify_callback(ssl::host_name_verification(u.host));
      if (!opt_.alpn.empty()) {
        std::string wire = alpnWire(opt_.alpn);
        SSL_set_alpn_protos(s, reinterpret_cast<const unsigned char*>(wire.data()), static_cast<unsigned>(wire.size()));
      }
      r = conn->run([c = conn.get()](Conn::Done done) {
        c->tls->async_handshake(ssl::stream_base::client, [done](error_code ec) { done(ec, 0); });
      }, dl, cancel, nullptr, "TLS " + where);
      if (!r) return std::unexpected(r.error());
    }
#endif
    return conn;
  }

  static Result<std::string> headerText(const ClientRequest& req, const Url& u, int64_t length, bool upgrade) {
    auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
    if (req.method.empty() || req.method.find_first_of(" \r\n") != std::string::npos || bad(u.target) ||
        u.target.find(' ') != std::string::npos)
      return fail("bad request line", ErrorKind::Invalid);
    std::string h = req.method + " " + u.target + " HTTP/1.1\r\n";
    bool hostSet = false, lengthSet = false, connectionSet = false;
    for (const auto& f : req.headers) {
      if (f.name.empty() || bad(f.name) || bad(f.value) || f.name.find(':') != std::string::npos)
        return fail("bad header " + f.name, ErrorKind::Invalid);
      if (iequals(f.name, "Host")) hostSet = true;
      if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) {
        lengthSet = true;
        continue;  // the body decides its length
      }
      if (iequals(f.name, "Connection")) connectionSet = true;
      h += f.name + ": " + f.value + "\r\n";
    }
    (void)lengthSet;
    if (!hostSet) {
      bool v6 = u.host.find(':') != std::string::npos;
      std::string host = v6 ? "[" + u.host + "]" : u.host;
      bool defaultPort = u.port == (u.tls ? "443" : "80");
      h += "Host: " + host + (defaultPort ? "" : ":" + u.port) + "\r\n";
    }
    if (upgrade && !connectionSet) h += "Connection: Upgrade\r\n";
    bool bodyless = length == 0 && (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE" ||
                                    req.method == "OPTIONS");
    if (!bodyless) h += "Content-Length: " + std::to_string(length) + "\r\n";
    h += "\r\n";
    return h;
  }

  // Sends the request on conn and reads the answer (with upgrade, only its header when 101).
  // *received tells whether any byte of the answer came.
  Result<void> roundTrip(const ConnPtr& conn, const ClientRequest& req, const std::string& head,
                         std::optional<TimePoint> deadline, bool upgrade, ClientResponse* out, bool* keep,
                         bool* received) {
    const CancelToken* cancel = req.cancel.get();
    Conn::DeadlineFn whole = [deadline] { return deadline; };
    *received = false;
    *keep = false;

    if (!req.bodyFile) {
      auto r = conn->run(
          [c = conn.get(), &head, &req](Conn::Done done) {
            std::array<asio::const_buffer, 2> bufs{asio::buffer(head), asio::buffer(req.body)};
            c->withStream([&](auto& s) { asio::async_write(s, bufs, done); });
          },
          whole, cancel, nullptr, "send");
      if (!r) return std::unexpected(r.error());
    } else {
      auto r = conn->run(
          [c = conn.get(), &head](Conn::Done done) { c->withStream([&](auto& s) { asio::async_write(s, asio::buffer(head), done); }); },
          whole, cancel, nullptr, "send");
      if (!r) return std::unexpected(r.error());
      // The file goes out in slices read at their offsets; at most one slice is held.
      const auto& fb = *req.bodyFile;
      std::string chunk(std::min<int64_t>(fb.length, 256 * 1024), '\0');
      int64_t done = 0;
      while (done < fb.length) {
        size_t want = static_cast<size_t>(std::min<int64_t>(fb.length - done, static_cast<int64_t>(chunk.size())));
        auto got = fb.file->pread(chunk.data(), want, fb.offset + done);
        if (!got) {
          conn->broken = true;
          return fail("read body: " + got.error().text, got.error().kind);
        }
        if (*got == 0) {
          conn->broken = true;
          return fail("read body: the file ended early", ErrorKind::Closed);
        }
        std::string_view piece(chunk.data(), *got);
        auto w = conn->run(
            [c = conn.get(), piece](Conn::Done d) {
              c->withStream([&](auto& s) { asio::async_write(s, asio::buffer(piece.data(), piece.size()), d); });
            },
            whole, cancel, nullptr, "send");
        if (!w) return std::unexpected(w.error());
        done += static_cast<int64_t>(*got);
      }
    }

    bhttp::response_parser<bhttp::string_body> parser;
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    parser.header_limit(64 * 1024);
    if (req.method == "HEAD") parser.skip(true);
    Conn::DeadlineFn perRead = whole;
    std::optional<TimePoint> readBy;
    if (req.readTimeout.count() > 0)
      perRead = [deadline, &readBy] {
        if (!deadline) return readBy;
        return std::optional<TimePoint>(std::min(*deadline, *readBy));
      };
    while (!parser.is_done() && !(upgrade && parser.is_header_done() && parser.get().result_int() == 101)) {
      if (req.readTimeout.count() > 0) readBy = Steady::now() + req.readTimeout;
      bool readTimedOut = false;
      auto r = conn->run(
          [c = conn.get(), &parser](Conn::Done done) {
            c->withStream([&](auto& s) { bhttp::async_read_some(s, c->buf, parser, done); });
          },
          perRead, cancel, nullptr, "read answer");
      if (r && *r > 0) *received = true;
      if (!r) {
        if (r.error().kind == ErrorKind::TimedOut && readBy && (!deadline || *readBy < *deadline))
          readTimedOut = true;
        if (readTimedOut) return fail("read answer: no data for " + std::to_string(req.readTimeout.count()) + " ms",
                                      ErrorKind::TimedOut);
        if (parser.got_some()) *received = true;
        return std::unexpected(r.error());
      }
    }
    auto& res = parser.get();
    out->status = static_cast<int>(res.result_int());
    for (const auto& f : res) out->headers.push_back({std::string(f.name_string()), std::string(f.value())});
    out->body = std::move(res.body());
    *keep = parser.is_done() && parser.keep_alive() && out->status != 101;
    return {};
  }

  // Sends req; with upgrade, returns the connection when the answer is 101. Failures on a
  // kept-alive connection that the server closed before answering are tried once more on a new one.
  Result<ConnPtr> exchange(const ClientRequest& req, bool upgrade, ClientResponse* out) {
    auto url = parseUrl(req.url);
    if (!url) return std::unexpected(url.error());
    if (req.bodyFile && (!req.bodyFile->file || req.bodyFile->length < 0 || req.bodyFile->offset < 0))
      return fail("bad file body", ErrorKind::Invalid);
    int64_t length = req.bodyFile ? req.bodyFile->length : static_cast<int64_t>(req.body.size());
    auto head = headerText(req, *url, length, upgrade);
    if (!head) return std::unexpected(head.error());
    std::optional<TimePoint> deadline;
    if (req.timeout.count() > 0) deadline = Steady::now() + req.timeout;
    const CancelToken* cancel = req.cancel.get();
    std::string key = (url->tls ? "https://" : "http://") + url->host + ":" + url->port;

    for (int attempt = 0;; ++attempt) {
      if (cancel && cancel->cancelled()) return fail("cancelled", ErrorKind::Cancelled);
      auto got = acquire(key, deadline, cancel);
      if (!got) return std::unexpected(got.error());
      ConnPtr conn = *got;
      if (!conn) {
        auto made = connect(*url, deadline, cancel);
        if (!made) {
          release(key, nullptr, false);
          return std::unexpected(made.error());
        }
        conn = *made;
      }
      *out = ClientResponse{};
      bool keep = false, received = false;
      auto r = roundTrip(conn, req, *head, deadline, upgrade, out, &keep, &received);
      if (!r) {
        bool stale = conn->reused && !received && r.error().kind == ErrorKind::Closed;
        conn->broken = true;
        release(key, conn, false);
        if (stale && attempt == 0) continue;
        return std::unexpected(r.error());
      }
      if (upgrade && out->status == 101) {
        release(key, nullptr, false);  // the connection leaves the pool with the stream
        return conn;
      }
      release(key, conn, keep);
      if (upgrade) return fail(std::to_string(out->status) + " " + out->body, ErrorKind::Refused);
      return ConnPtr();
    }
  }

  ClientOptions opt_;
  std::shared_ptr<Engine> engine_;
#ifndef PELORIN_NO_TLS
  std::mutex tlsMu_;
  std::shared_ptr<ssl::context> tls_;
#endif
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pool> pools_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(ClientOptions options) {
  return std::make_unique<Client>(std::move(options));
}

Result<ClientResponse> fetch(const ClientRequest& req) {
  ClientOptions o;
  o.connectionsPerHost = 1;
  if (req.timeout.count() > 0) o.connectTimeout = req.timeout;
  return makeHttpClient(o)->send(req);
}

}  // namespace http
