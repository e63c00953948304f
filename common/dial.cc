/*
 * Resolves a host, connects to each resolved address in turn and optionally starts TLS, all under
 * one deadline and a cancel check. Each asynchronous resolve or connect runs on a strand of
 * streamIo() while the caller's thread waits in Step::run, polling the cancel check every 20 ms.
 * On a timeout or cancel, the step's abort is posted to the strand, and the step is still waited
 * for until its handler reports. The connected socket then becomes a plain stream or goes through
 * connectTls with the same deadline.
 */
#include "common/dial.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <condition_variable>
#include <mutex>

#include "common/platform/socket.h"
#include "common/stream_asio.h"
#include "common/tls.h"

namespace http {

using SteadyClock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// One asynchronous step of a dial, waited for on the caller's thread. Past the deadline or once
// cancelled, abort runs on the strand and the step is waited out.
class Step {
 public:
  enum class End { Done, TimedOut, Cancelled };

  template <class Start, class Abort>
  End run(asio::strand<asio::io_context::executor_type>& strand, Start start, Abort abort,
          SteadyClock::time_point until, const std::function<bool()>& cancelled) {
    // The completion callback holds its own reference to the state and touches it only under the
    // mutex.
    auto st = state_;
    asio::post(strand, [st, start] {
      start([st](error_code ec) {
        std::lock_guard l(st->mu);
        st->ec = ec;
        st->done = true;
        st->cv.notify_all();
      });
    });
    End end = End::Done;
    std::unique_lock l(st->mu);
    while (!st->done) {
      auto now = SteadyClock::now();
      // The end is decided only once, so abort is posted only once; later rounds just wait for the
      // aborted step's handler to set done.
      if (end == End::Done) {
        if (cancelled && cancelled()) end = End::Cancelled;
        else if (now >= until) end = End::TimedOut;
        if (end != End::Done) {
          asio::post(strand, abort);
          continue;
        }
      }
      // Waits of at most 20 ms let the cancel check run that often; after an abort, they keep the
      // loop waiting for the handler.
      st->cv.wait_until(l, end == End::Done ? std::min(until, now + std::chrono::milliseconds(20))
                                            : now + std::chrono::milliseconds(20));
    }
    return end;
  }
  error_code ec() const { return state_->ec; }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    error_code ec;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

ErrorKind kindOf(const error_code& ec) {
  if (ec == asio::error::connection_refused) return ErrorKind::Refused;
  if (ec == asio::error::host_not_found || ec == asio::error::host_not_found_try_again || ec == asio::error::no_data)
    return ErrorKind::NotFound;
  if (ec == asio::error::timed_out) return ErrorKind::TimedOut;
  return ErrorKind::Other;
}

}  // namespace

Result<std::unique_ptr<Stream>> dial(const std::string& host, const std::string& port, const DialOptions& o) {
  auto until = SteadyClock::now() + o.timeout;
  if (o.deadline) until = std::min(until, *o.deadline);
  std::string where = host + ":" + port;
  auto strand = asio::make_strand(streamIo());
  auto ended = [&](Step::End e, const std::string& what) -> Result<std::unique_ptr<Stream>> {
    if (e == Step::End::Cancelled) return fail(what + ": cancelled", ErrorKind::Cancelled);
    return fail(what + ": timed out", ErrorKind::TimedOut);
  };

  // Shared, so the start and abort lambdas on the strand keep the resolver alive.
  auto resolver = std::make_shared<tcp::resolver>(strand);
  auto results = std::make_shared<tcp::resolver::results_type>();
  Step resolving;
  auto end = resolving.run(
      strand,
      [resolver, results, host, port](auto done) {
        resolver->async_resolve(host, port, [results, done](error_code ec, tcp::resolver::results_type rs) {
          *results = std::move(rs);
          done(ec);
        });
      },
      [resolver] { resolver->cancel(); }, until, o.cancelled);
  if (end != Step::End::Done) return ended(end, "resolve " + host);
  if (resolving.ec()) return fail("resolve " + host + ": " + resolving.ec().message(), kindOf(resolving.ec()));

  // Each address in turn, on a socket made close-on-exec before anything can start a child.
  auto sock = std::make_shared<tcp::socket>(streamIo());
  // Stays as not-found when the name resolves to no address at all.
  error_code last = asio::error::host_not_found;
  bool connected = false;
  for (const auto& entry : *results) {
    tcp::endpoint ep = entry.endpoint();
    auto fd = platform::newStreamSocket(ep.protocol().family());
    if (!fd) {
      last = error_code(fd.error(), boost::system::system_category());
      continue;
    }
    error_code ec;
    sock->assign(ep.protocol(), static_cast<tcp::socket::native_handle_type>(*fd), ec);
    if (ec) {
      last = ec;
      continue;
    }
    Step connecting;
    end = connecting.run(
        strand, [sock, ep, &strand](auto done) { sock->async_connect(ep, asio::bind_executor(strand, done)); },
        [sock] {
          error_code ignored;
          sock->close(ignored);
        },
        until, o.cancelled);
    // A timeout or cancel ends the whole dial instead of trying the next address.
    if (end != Step::End::Done) {
      error_code ignored;
      sock->close(ignored);
      return ended(end, "connect " + where);
    }
    if (!connecting.ec()) {
      connected = true;
      break;
    }
    last = connecting.ec();
    // Closed so the next address can be assigned a new descriptor.
    sock->close(ec);
  }
  if (!connected) return fail("connect " + where + ": " + last.message(), kindOf(last));

  error_code ec;
  if (o.keepAliveSeconds > 0) {
    sock->set_option(asio::socket_base::keep_alive(true), ec);
    platform::setKeepAliveTimes(static_cast<platform::NativeSocket>(sock->native_handle()), o.keepAliveSeconds);
  }
  tcp::socket plain(std::move(*sock));
  if (!o.tls) return tcpStream(std::move(plain), o.transport.value_or(Transport::Tcp));
  // The handshake shares the deadline already used by resolving and connecting; serverName, when
  // given, replaces the host as the name sent and checked.
  return connectTls(std::move(plain), o.tls, o.serverName.empty() ? host : o.serverName, o.alpn, until, nullptr,
                    o.transport.value_or(Transport::Tls), o.cancelled);
}

}  // namespace http
