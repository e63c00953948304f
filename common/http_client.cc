/*
 * Implements the HTTP/1.1 client declared in common/http_client.h. parseUrl and the file's helpers
 * turn a ClientRequest into header text, and roundTrip writes that header and the body to a
 * Stream, then reads the answer with Beast. Client puts roundTrip behind a per-host pool of
 * kept-alive connections: acquire takes an idle connection or reserves a slot, connect dials a new
 * connection, and release hands the slot back. exchange and upgradeStream run the same roundTrip
 * on a stream the caller already holds, without the pool. A CancelToken closes the stream to end a
 * request that is in flight.
 */
#include "common/http_client.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <map>
#include <mutex>

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "common/beast_stream.h"
#include "common/dial.h"
#include "common/tls.h"

namespace http {

namespace bhttp = boost::beast::http;
using Steady = std::chrono::steady_clock;
using TimePoint = Steady::time_point;
using boost::system::error_code;

std::string ClientResponse::header(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? h->value : std::string();
}

// The flag is set before the lock is taken, so code that only polls cancelled() sees it at once.
// Each watcher runs while mu_ is held, which makes unwatch wait for a watcher that is still
// running. Clearing the map means each watcher runs at most once.
void CancelToken::cancel() {
  cancelled_ = true;
  std::lock_guard lock(mu_);
  for (auto& [id, f] : watchers_) f();
  watchers_.clear();
}

// Ids start at 1. When the token is already cancelled, f runs at once under the lock and is never
// stored, but its id is still returned so the caller can unwatch it as usual.
uint64_t CancelToken::watch(std::function<void()> f) {
  std::lock_guard lock(mu_);
  uint64_t id = ++next_;
  if (cancelled_) f();
  else watchers_[id] = std::move(f);
  return id;
}

void CancelToken::unwatch(uint64_t id) {
  std::lock_guard lock(mu_);
  watchers_.erase(id);
}

Result<Url> parseUrl(std::string_view text) {
  std::string url(text);
  Url u;
  size_t sep = url.find("://");
  std::string scheme = sep == std::string::npos ? "" : url.substr(0, sep);
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme == "https") {
    u.tls = true;
  } else if (scheme != "http") {
    return fail("unsupported URL " + url, ErrorKind::Invalid);
  }
  // This line is reached only when "://" was found, so sep + 3 is in range.
  std::string rest = url.substr(sep + 3);
  rest = rest.substr(0, rest.find('#'));
  size_t slash = rest.find_first_of("/?");
  std::string authority = rest.substr(0, slash);
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (u.target.front() == '?') u.target.insert(0, "/");
  std::string defaultPort = u.tls ? "443" : "80";
  // For a bracketed IPv6 address, the host is what lies between the brackets. Only ":port" or
  // nothing may follow the closing bracket, so "[::1]x" fails.
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return fail("bad URL " + url, ErrorKind::Invalid);
    u.host = authority.substr(1, end - 1);
    if (end + 1 < authority.size() && authority[end + 1] != ':') return fail("bad URL " + url, ErrorKind::Invalid);
    u.port = end + 1 < authority.size() ? authority.substr(end + 2) : defaultPort;
  } else {
    // The last colon splits host from port. With no colon, npos makes the host the whole authority
    // and the port the default.
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? defaultPort : authority.substr(colon + 1);
  }
  if (u.host.empty() || u.port.empty() || u.port.size() > 5 ||
      u.port.find_first_not_of("0123456789") != std::string::npos || std::stoi(u.port) > 65535 ||
      u.host.find_first_of(" \r\n") != std::string::npos)
    return fail("bad URL " + url, ErrorKind::Invalid);
  return u;
}

namespace {

// Where a request goes on a stream: the target, and the Host it names when the request does not.
struct Destination {
  std::string target;
  std::string host;  // empty: no Host header added
};

Result<Destination> destinationOf(const std::string& url) {
  if (url.starts_with("/")) return Destination{url, ""};
  auto u = parseUrl(url);
  if (!u) return std::unexpected(u.error());
  bool v6 = u->host.find(':') != std::string::npos;
  std::string host = v6 ? "[" + u->host + "]" : u->host;
  bool defaultPort = u->port == (u->tls ? "443" : "80");
  return Destination{u->target, host + (defaultPort ? "" : ":" + u->port)};
}

// A file slice takes precedence over a reader, and a reader over the in-memory body, matching the
// order roundTrip sends them in.
int64_t bodyLength(const ClientRequest& req) {
  if (req.bodyFile) return req.bodyFile->length;
  if (req.bodyReader) return req.bodyReader->length;
  return static_cast<int64_t>(req.body.size());
}

// Rejects a body that roundTrip could not send: a file slice with no file or a negative offset or
// length, or a reader with no function or a negative length.
Result<void> checkBody(const ClientRequest& req) {
  if (req.bodyFile && (!req.bodyFile->file || req.bodyFile->length < 0 || req.bodyFile->offset < 0))
    return fail("bad file body", ErrorKind::Invalid);
  if (req.bodyReader && (!req.bodyReader->read || req.bodyReader->length < 0))
    return fail("bad body reader", ErrorKind::Invalid);
  return {};
}

// The request's header as it goes out, headers in the order given.
Result<std::string> headerText(const ClientRequest& req, const Destination& d, int64_t length, bool upgrade) {
  // Any CR or LF in the method, target, header name or value is rejected, so no value can add a
  // header line of its own.
  auto bad = [](std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; };
  if (req.method.empty() || req.method.find_first_of(" \r\n") != std::string::npos || bad(d.target) ||
      d.target.find(' ') != std::string::npos)
    return fail("bad request line", ErrorKind::Invalid);
  std::string h = req.method + " " + d.target + " HTTP/1.1\r\n";
  bool hostSet = false, connectionSet = false;
  for (const auto& f : req.headers) {
    if (f.name.empty() || bad(f.name) || bad(f.value) || f.name.find(':') != std::string::npos)
      return fail("bad header " + f.name, ErrorKind::Invalid);
    if (iequals(f.name, "Host")) hostSet = true;
    // The length written below always comes from the body, so a caller's Content-Length or
    // Transfer-Encoding is dropped.
    if (iequals(f.name, "Content-Length") || iequals(f.name, "Transfer-Encoding")) continue;  // the body decides
    if (iequals(f.name, "Connection")) connectionSet = true;
    h += f.name + ": " + f.value + "\r\n";
  }
  if (!hostSet && !d.host.empty()) h += "Host: " + d.host + "\r\n";
  if (upgrade && !connectionSet) h += "Connection: Upgrade\r\n";
  // Example: a GET with no body gets no Content-Length, while a POST or PUT with an empty body
  // gets "Content-Length: 0".
  bool bodyless = length == 0 && (req.method == "GET" || req.method == "HEAD" || req.method == "DELETE" ||
                                  req.method == "OPTIONS");
  if (!bodyless) h += "Content-Length: " + std::to_string(length) + "\r\n";
  h += "\r\n";
  return h;
}

// Closes the stream when the request is cancelled, for as long as it lives.
class CancelWatch {
 public:
  // The callback holds s by reference. The destructor unwatches before s can go away, and unwatch
  // waits for a close() that is still running.
  CancelWatch(const std::shared_ptr<CancelToken>& token, Stream& s) : token_(token.get()) {
    if (token_) id_ = token_->watch([&s] { s.close(); });
  }
  ~CancelWatch() {
    if (token_) token_->unwatch(id_);
  }

 private:
  CancelToken* token_;
  uint64_t id_ = 0;
};

// What one exchange on a stream ended with.
struct Outcome {
  bool keep = false;      // the stream can carry the next request
  bool received = false;  // some byte of the answer came
};

// Sends the request on the stream and reads the answer (when upgrading and the answer is 101,
// only its header). buf holds bytes read past an earlier answer and keeps those read past this one.
Result<void> roundTrip(Stream& s, beast::flat_buffer& buf, const ClientRequest& req, const std::string& head,
                       std::optional<TimePoint> deadline, bool upgrade, int64_t answerLimit, ClientResponse* out,
                       Outcome* outcome) {
  *outcome = {};
  // The watch exists before anything is sent, so a cancel during the send or the read closes the
  // stream and wakes the blocked call.
  CancelWatch watch(req.cancel, s);
  const CancelToken* cancel = req.cancel.get();
  // A stream closed because of a cancel or a deadline fails with that reason.
  auto failed = [&](const Error& e, std::string_view what) -> Result<void> {
    // A cancel or deadline shows up as a failed read or write on a closed stream, so the cause is
    // checked first and reported instead of the I/O error.
    if (cancel && cancel->cancelled()) return fail(std::string(what) + ": cancelled", ErrorKind::Cancelled);
    if (e.kind == ErrorKind::TimedOut || (deadline && Steady::now() >= *deadline))
      return fail(std::string(what) + ": timed out", ErrorKind::TimedOut);
    return fail(std::string(what) + ": " + e.text, e.kind);
  };
  if (cancel && cancel->cancelled()) return fail("cancelled", ErrorKind::Cancelled);

  // Both deadlines are cleared on every return, so a pooled stream never carries this request's
  // limits into the next one.
  s.setWriteDeadline(deadline);
  struct ClearDeadlines {
    Stream& s;
    ~ClearDeadlines() {
      s.setWriteDeadline(std::nullopt);
      s.setReadDeadline(std::nullopt);
    }
  } clear{s};
  auto send = [&](std::string_view data) -> Result<void> {
    if (auto w = s.writeAll(data); !w) return failed(w.error(), "send");
    return {};
  };
  if (!req.bodyFile && !req.bodyReader) {
    // A body of up to 64 KiB goes out with the header in one write. A larger one is written on its
    // own, so it is not copied into a joined string.
    if (req.body.size() <= 64 * 1024) {
      if (auto w = send(head + req.body); !w) return w;
    } else {
      if (auto w = send(head); !w) return w;
      if (auto w = send(req.body); !w) return w;
    }
  } else {
    if (auto w = send(head); !w) return w;
    // The body goes out in slices; at most one slice is held.
    int64_t length = bodyLength(req);
    // The slice buffer is min(length, 256 KiB). Example: length 2500000 takes nine full slices and
    // a tail of 140704 bytes. Length 0 gives an empty buffer and the loop is skipped.
    std::string chunk(static_cast<size_t>(std::min<int64_t>(length, 256 * 1024)), '\0');
    int64_t done = 0;
    while (done < length) {
      size_t want = static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(chunk.size())));
      // A file is read at its slice offset plus what has been sent so far, while a reader is read
      // in order.
      Result<size_t> got = req.bodyFile ? req.bodyFile->file->pread(chunk.data(), want, req.bodyFile->offset + done)
                                        : req.bodyReader->read(chunk.data(), want);
      if (!got) return fail("read body: " + got.error().text, got.error().kind);
      // A source that ends before length bytes fails instead of leaving the peer waiting for the
      // rest of a promised body.
      if (*got == 0) return fail("read body: it ended early", ErrorKind::Closed);
      if (auto w = send(std::string_view(chunk.data(), *got)); !w) return w;
      done += static_cast<int64_t>(*got);
    }
  }

  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(answerLimit < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<uint64_t>(answerLimit));
  parser.header_limit(64 * 1024);
  // The answer to HEAD announces a length but carries no body, so the parser must not wait for
  // one.
  if (req.method == "HEAD") parser.skip(true);
  BeastStream bs(s);
  // When upgrading, reading stops at the header of a 101, so the bytes that follow stay in buf for
  // the upgraded stream.
  while (!parser.is_done() && !(upgrade && parser.is_header_done() && parser.get().result_int() == 101)) {
    std::optional<TimePoint> readBy;
    // Each read gets the earlier of the per-read limit and the whole-request deadline. Example:
    // readTimeout 1 s with 5 s left gives now + 1 s.
    if (req.readTimeout.count() > 0) readBy = Steady::now() + req.readTimeout;
    std::optional<TimePoint> until = deadline;
    if (readBy && (!until || *readBy < *until)) until = readBy;
    s.setReadDeadline(until);
    error_code ec;
    bhttp::read_some(bs, buf, parser, ec);
    if (bs.bytesRead > 0) outcome->received = true;
    if (!ec) continue;
    if (bs.error) {
      // A timeout is reported as a stalled read only when the per-read limit was the nearer one
      // and no cancel happened. Otherwise failed() reports it as a deadline or a cancel.
      if (bs.error->kind == ErrorKind::TimedOut && readBy && (!deadline || *readBy < *deadline) &&
          !(cancel && cancel->cancelled()))
        return fail("read answer: no data for " + std::to_string(req.readTimeout.count()) + " ms",
                    ErrorKind::TimedOut);
      return failed(*bs.error, "read answer");
    }
    bool ended = ec == asio::error::eof || ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message;
    // A refused upgrade is told by its status; a body cut short still says why.
    if (ended && upgrade && parser.is_header_done()) break;
    if (ended) return failed(Error{ec.message(), ErrorKind::Closed}, "read answer");
    if (ec == bhttp::error::body_limit || ec == bhttp::error::header_limit)
      return fail("read answer: " + ec.message(), ErrorKind::TooBig);
    return fail("read answer: " + ec.message(), ErrorKind::Invalid);
  }
  auto& res = parser.get();
  out->status = static_cast<int>(res.result_int());
  for (const auto& f : res) out->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out->body = std::move(res.body());
  // Only a complete, keep-alive, non-101 answer leaves the stream fit for the next request.
  outcome->keep = parser.is_done() && parser.keep_alive() && out->status != 101;
  return {};
}

// A timeout of zero or less means no deadline for the whole exchange.
std::optional<TimePoint> deadlineOf(const ClientRequest& req) {
  if (req.timeout.count() > 0) return Steady::now() + req.timeout;
  return std::nullopt;
}

// Bytes a buffer holds, taken out of it.
std::string drain(beast::flat_buffer& buf) {
  std::string out(static_cast<size_t>(buf.size()), '\0');
  asio::buffer_copy(asio::buffer(out), buf.data());
  buf.consume(buf.size());
  return out;
}

// One kept-alive connection of the pool.
struct Conn {
  std::unique_ptr<Stream> stream;
  beast::flat_buffer buf;  // bytes read past the last answer
  // Set by acquire when the connection comes from the idle list. exchangeOnPool retries only on
  // connections with this flag.
  bool reused = false;
};
using ConnPtr = std::unique_ptr<Conn>;

class Client : public HttpClient {
 public:
  // A limit of 0 would let acquire never reserve a slot, so it is raised to 1.
  explicit Client(ClientOptions o) : opt_(std::move(o)) {
    if (opt_.connectionsPerHost == 0) opt_.connectionsPerHost = 1;
  }

  Result<ClientResponse> send(const ClientRequest& req) override {
    ClientResponse out;
    auto r = exchangeOnPool(req, false, &out);
    if (!r) return std::unexpected(r.error());
    return out;
  }

  // *head is filled before the error check, so a caller also sees the status of a refused upgrade.
  Result<std::unique_ptr<Stream>> upgrade(const ClientRequest& req, ClientResponse* head) override {
    ClientResponse out;
    auto r = exchangeOnPool(req, true, &out);
    if (head) *head = out;
    if (!r) return std::unexpected(r.error());
    // Bytes read past the 101 header are put in front of the returned stream.
    return prefixedStream(drain((*r)->buf), std::move((*r)->stream));
  }

 private:
  struct Pool {
    std::vector<ConnPtr> idle;
    // Counts reserved slots too, from acquire until release gives them up.
    size_t total = 0;  // idle and in use
  };

  // The TLS context is built once on first use and shared by all connections. A failure is not
  // stored, so the next call tries again.
  Result<std::shared_ptr<ssl::context>> tlsContext() {
    std::lock_guard lock(tlsMu_);
    if (tls_) return tls_;
    auto ctx = clientTlsContext(opt_.verifyPeer, opt_.caFile);
    if (!ctx) return std::unexpected(ctx.error());
    tls_ = *ctx;
    return tls_;
  }

  // A kept-alive connection to reuse, or nullptr with a slot reserved for a new one.
  Result<ConnPtr> acquire(const std::string& key, std::optional<TimePoint> deadline, const CancelToken* cancel) {
    std::unique_lock lock(mu_);
    for (;;) {
      Pool& p = pools_[key];
      // The most recently released connection is reused first.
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
      // cancel() does not notify cv_, so the wait is capped at 20 ms to notice a cancel or the
      // deadline within that time.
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
      // An idle connection keeps its slot. Anything else frees the slot, and notify_all wakes
      // callers waiting in acquire.
      if (keep && c) {
        p.idle.push_back(std::move(c));
      } else {
        --p.total;
      }
    }
    cv_.notify_all();
  }

  Result<ConnPtr> connect(const Url& u, std::optional<TimePoint> deadline, const CancelToken* cancel) {
    DialOptions d;
    d.timeout = opt_.connectTimeout;
    d.deadline = deadline;
    if (u.tls) {
      auto ctx = tlsContext();
      if (!ctx) return std::unexpected(ctx.error());
      d.tls = *ctx;
      d.alpn = opt_.alpn;
    }
    // Lets the dialler give up while connecting once the token is cancelled.
    if (cancel) d.cancelled = [cancel] { return cancel->cancelled(); };
    auto s = dial(u.host, u.port, d);
    if (!s) return std::unexpected(s.error());
    auto c = std::make_unique<Conn>();
    c->stream = std::move(*s);
    return c;
  }

  // Sends req; with upgrade, returns the connection when the answer is 101. Failures on a
  // kept-alive connection that the server closed before answering are tried once more on a new one.
  Result<ConnPtr> exchangeOnPool(const ClientRequest& req, bool upgrade, ClientResponse* out) {
    auto url = parseUrl(req.url);
    if (!url) return std::unexpected(url.error());
    if (url->tls && !tlsBuilt()) return fail("this program is built without TLS: " + req.url, ErrorKind::Invalid);
    if (auto ok = checkBody(req); !ok) return std::unexpected(ok.error());
    auto dest = destinationOf(req.url);
    auto head = headerText(req, *dest, bodyLength(req), upgrade);
    if (!head) return std::unexpected(head.error());
    std::optional<TimePoint> deadline = deadlineOf(req);
    const CancelToken* cancel = req.cancel.get();
    // Pools are keyed by scheme, host and port, so http and https to the same host do not share
    // connections.
    std::string key = (url->tls ? "https://" : "http://") + url->host + ":" + url->port;

    // The loop runs at most twice: the second pass happens only after a stale reused connection
    // failed.
    for (int attempt = 0;; ++attempt) {
      if (cancel && cancel->cancelled()) return fail("cancelled", ErrorKind::Cancelled);
      auto got = acquire(key, deadline, cancel);
      if (!got) return std::unexpected(got.error());
      ConnPtr conn = std::move(*got);
      if (!conn) {
        auto made = connect(*url, deadline, cancel);
        if (!made) {
          release(key, nullptr, false);
          return std::unexpected(made.error());
        }
        conn = std::move(*made);
      }
      *out = ClientResponse{};
      Outcome outcome;
      auto r = roundTrip(*conn->stream, conn->buf, req, *head, deadline, upgrade, req.answerLimit, out, &outcome);
      if (!r) {
        // A stale connection is one taken from the pool that closed before any byte of the answer
        // came, which typically means the server hung up an idle connection. Any other failure is
        // returned as is.
        bool stale = conn->reused && !outcome.received && r.error().kind == ErrorKind::Closed;
        conn->stream->close();
        release(key, nullptr, false);
        if (stale && attempt == 0) continue;
        return std::unexpected(r.error());
      }
      if (upgrade && out->status == 101) {
        // The slot is freed but the connection is returned, so the pool no longer counts it.
        release(key, nullptr, false);  // the connection leaves the pool with the stream
        return conn;
      }
      if (!outcome.keep) conn->stream->close();
      release(key, outcome.keep ? std::move(conn) : nullptr, outcome.keep);
      // The text reads "STATUS BODY", for example "403 no".
      if (upgrade) return fail(std::to_string(out->status) + " " + out->body, ErrorKind::Refused);
      return ConnPtr();
    }
  }

  // opt_ is read without a lock, so it must not change after construction. tls_ is guarded by
  // tlsMu_, and pools_ by mu_ and cv_.
  ClientOptions opt_;
  std::mutex tlsMu_;
  std::shared_ptr<ssl::context> tls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pool> pools_;
};

}  // namespace

std::unique_ptr<HttpClient> makeHttpClient(ClientOptions options) {
  return std::make_unique<Client>(std::move(options));
}

// Each call makes its own client with one connection, so no connection is shared with other calls.
// A positive timeout also caps the connect.
Result<ClientResponse> fetch(const ClientRequest& req) {
  ClientOptions o;
  o.connectionsPerHost = 1;
  if (req.timeout.count() > 0) o.connectTimeout = req.timeout;
  return makeHttpClient(o)->send(req);
}

// buf is local, so bytes that came after the answer are dropped when this returns, and the stream
// stays open.
Result<ClientResponse> exchange(Stream& stream, const ClientRequest& req) {
  if (auto ok = checkBody(req); !ok) return std::unexpected(ok.error());
  auto dest = destinationOf(req.url);
  if (!dest) return std::unexpected(dest.error());
  auto head = headerText(req, *dest, bodyLength(req), false);
  if (!head) return std::unexpected(head.error());
  beast::flat_buffer buf;
  ClientResponse out;
  Outcome outcome;
  auto r = roundTrip(stream, buf, req, *head, deadlineOf(req), false, req.answerLimit, &out, &outcome);
  if (!r) return std::unexpected(r.error());
  return out;
}

// On every failure and on any status but 101, the stream is closed before this returns.
Result<Upgraded> upgradeStream(std::unique_ptr<Stream> stream, const ClientRequest& req) {
  auto closed = [&](Error e) -> Result<Upgraded> {
    stream->close();
    return std::unexpected(std::move(e));
  };
  if (auto ok = checkBody(req); !ok) return closed(ok.error());
  auto dest = destinationOf(req.url);
  if (!dest) return closed(dest.error());
  auto head = headerText(req, *dest, bodyLength(req), true);
  if (!head) return closed(head.error());
  beast::flat_buffer buf;
  Upgraded up;
  Outcome outcome;
  // Without an answerLimit, a refusal's body is capped at 64 KiB.
  auto r = roundTrip(*stream, buf, req, *head, deadlineOf(req), true, req.answerLimit < 0 ? 64 * 1024 : req.answerLimit,
                     &up.response, &outcome);
  if (!r) return closed(r.error());
  if (up.response.status != 101) {
    stream->close();
    return up;
  }
  up.stream = prefixedStream(drain(buf), std::move(stream));
  return up;
}

}  // namespace http
