// Inside the Asio streams: the shared core of a plain or TLS stream and the Stream over it. Only
// stream_asio.cc and tls.cc include this; everything else sees http::Stream.
#pragma once
#include "common/stream_asio.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "common/error.h"

namespace http::detail {

using SteadyClock = std::chrono::steady_clock;

// The TCP socket under a stream: itself, or the one a TLS stream runs on.
template <class S>
tcp::socket& lowest(S& s) {
  if constexpr (std::is_same_v<S, tcp::socket>) return s;
  else return s.next_layer();
}

// Whether a read's error is the peer's orderly end. TLS adds its own (tls.cc).
template <class S>
bool endOfStream(const boost::system::error_code& ec) {
  return ec == asio::error::eof;
}
template <>
bool endOfStream<tcp::socket>(const boost::system::error_code& ec);

// The shared part of a stream: the socket and what its callers wait for. Handlers on the I/O
// threads hold it too, so it lives until the last operation on it has finished.
template <class S>
struct Core : std::enable_shared_from_this<Core<S>> {
  Core(std::unique_ptr<S> s, std::shared_ptr<void> keep)
      : strand(asio::make_strand(streamIo())), sock(std::move(s)), keep(std::move(keep)) {}

  asio::strand<asio::io_context::executor_type> strand;
  std::unique_ptr<S> sock;
  std::shared_ptr<void> keep;  // what the socket needs alive (a TLS context)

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
        if (endOfStream<S>(*readEnd)) return size_t{0};
        bool ended = *readEnd == asio::error::operation_aborted || *readEnd == asio::error::connection_reset ||
                     *readEnd == asio::error::connection_aborted || *readEnd == asio::error::broken_pipe;
        return fail(readEnd->message(), ended ? ErrorKind::Closed : ErrorKind::Other);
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

  // Runs an asynchronous operation on the strand and waits for it until the deadline, or until
  // cancelled says so (asked every 20 ms); either closes the stream.
  template <class Start>
  boost::system::error_code runWithin(SteadyClock::time_point until, Start start,
                                      const std::function<bool()>& cancelled = {}) {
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
    for (;;) {
      auto now = SteadyClock::now();
      if (done->has_value()) return **done;
      bool stop = now >= until || (cancelled && cancelled());
      if (stop) {
        l.unlock();
        close();
        return now >= until ? asio::error::timed_out : asio::error::operation_aborted;
      }
      auto slice = cancelled ? std::min(until, now + std::chrono::milliseconds(20)) : until;
      cv.wait_until(l, slice, [&] { return done->has_value(); });
    }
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

std::string remoteOf(tcp::socket& s);
// Moves a socket made on another io_context onto the streams' one.
tcp::socket onStreamIo(tcp::socket sock);

}  // namespace http::detail
