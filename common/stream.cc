/*
 * In-memory streams and a stream that replays bytes already taken before reading on. The two ends
 * of a memory pipe share one Pipe under one mutex and condition variable: each end reads
 * queue[side] and writes into the other end's queue, and one closed flag ends both directions at
 * once. A prefixed stream hands out its stored bytes first and then passes every call to the
 * stream it wraps.
 */
#include "common/stream.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

namespace http {

namespace {

// What the two ends of a memory pipe share: one byte queue per direction. A writer waits while
// its queue holds more than kWindow bytes, so a fast writer cannot fill the memory.
struct Pipe {
  // One MiB; a writer only appends up to this many unread bytes, so a queue never holds more than
  // that unread.
  static constexpr size_t kWindow = 1 << 20;
  std::mutex mu;
  std::condition_variable cv;
  std::string queue[2];  // queue[i]: bytes that end i reads
  // head[i]: offset of the first unread byte in queue[i]; bytes before it are dropped only when
  // the queue is fully drained.
  size_t head[2] = {0, 0};
  // Shared by both ends, so closing either end ends reads and writes on both.
  bool closed = false;
};

class MemoryStream final : public Stream {
 public:
  MemoryStream(std::shared_ptr<Pipe> p, int side, std::string remote)
      : pipe_(std::move(p)), side_(side), remote_(std::move(remote)) {}
  // Closing on destruction lets the other end's blocked reads return the end and its writes fail.
  ~MemoryStream() override { close(); }

  // Bytes still queued are handed out even after close; only an empty, closed queue returns 0.
  Result<size_t> readSome(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    std::unique_lock l(pipe_->mu);
    std::string& q = pipe_->queue[side_];
    size_t& h = pipe_->head[side_];
    for (;;) {
      if (h < q.size()) {
        size_t k = std::min(n, q.size() - h);
        std::memcpy(buf, q.data() + h, k);
        h += k;
        // Clearing once drained, rather than erasing each read, keeps reads cheap; head goes back
        // to 0 with it.
        if (h == q.size()) {
          q.clear();
          h = 0;
        }
        // Wakes a writer waiting for room in this queue.
        pipe_->cv.notify_all();
        return k;
      }
      if (pipe_->closed) return size_t{0};
      if (deadline_) {
        if (std::chrono::steady_clock::now() >= *deadline_) return fail("timeout", ErrorKind::TimedOut);
        // Wakes at the deadline or on any notify; the loop rechecks data, close and deadline, and
        // setReadDeadline notifies so a changed deadline takes effect in a waiting read.
        pipe_->cv.wait_until(l, *deadline_);
      } else {
        pipe_->cv.wait(l);
      }
    }
  }

  // Writes into the peer's queue in pieces no larger than the free room: 3 MiB goes in three
  // rounds of at most 1 MiB, each waiting for the reader to drain.
  Result<void> writeAll(std::string_view data) override {
    std::unique_lock l(pipe_->mu);
    std::string& q = pipe_->queue[1 - side_];
    size_t& h = pipe_->head[1 - side_];
    while (!data.empty()) {
      auto room = [&] { return pipe_->closed || q.size() - h < Pipe::kWindow; };
      if (writeDeadline_) {
        // Part of the data may already be queued, so a timed-out write closes the whole pipe
        // instead of leaving a truncated message.
        if (!pipe_->cv.wait_until(l, *writeDeadline_, room)) {
          pipe_->closed = true;
          pipe_->cv.notify_all();
          return fail("timeout", ErrorKind::TimedOut);
        }
      } else {
        pipe_->cv.wait(l, room);
      }
      // Checked after every wake, so nothing is appended once either end has closed.
      if (pipe_->closed) return fail("the connection was closed", ErrorKind::Closed);
      // With 300 KiB unread, at most 1 MiB − 300 KiB is appended this round.
      size_t k = std::min(data.size(), Pipe::kWindow - (q.size() - h));
      q.append(data.data(), k);
      data.remove_prefix(k);
      pipe_->cv.notify_all();
    }
    return {};
  }

  void setReadDeadline(Deadline d) override {
    std::lock_guard l(pipe_->mu);
    deadline_ = d;
    pipe_->cv.notify_all();
  }

  void setWriteDeadline(Deadline d) override {
    std::lock_guard l(pipe_->mu);
    writeDeadline_ = d;
  }

  // Wakes waiters on both ends, which then see closed.
  void close() override {
    std::lock_guard l(pipe_->mu);
    pipe_->closed = true;
    pipe_->cv.notify_all();
  }

  Transport transport() const override { return Transport::Memory; }
  std::string remote() const override { return remote_; }

 private:
  std::shared_ptr<Pipe> pipe_;
  int side_;
  std::string remote_;
  Deadline deadline_;       // guarded by pipe_->mu
  Deadline writeDeadline_;  // guarded by pipe_->mu
};

}  // namespace

// Both ends share one Pipe; the first returned is side 0 and reports remoteA as its remote.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memoryPipe(std::string remoteA, std::string remoteB) {
  auto p = std::make_shared<Pipe>();
  return {std::make_unique<MemoryStream>(p, 0, std::move(remoteA)), std::make_unique<MemoryStream>(p, 1, std::move(remoteB))};
}

namespace {

class PrefixedStream final : public Stream {
 public:
  PrefixedStream(std::string ahead, std::unique_ptr<Stream> s) : ahead_(std::move(ahead)), s_(std::move(s)) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    {
      std::lock_guard l(mu_);
      // Only the stored bytes are returned in this call, even when n asks for more, so no call
      // mixes them with bytes from s_.
      if (pos_ < ahead_.size() && n > 0) {
        size_t k = std::min(n, ahead_.size() - pos_);
        std::memcpy(buf, ahead_.data() + pos_, k);
        pos_ += k;
        // Frees the stored bytes as soon as they are all read.
        if (pos_ == ahead_.size()) {
          ahead_.clear();
          ahead_.shrink_to_fit();
          pos_ = 0;
        }
        return k;
      }
    }
    // Called outside mu_, so a blocking read on s_ does not hold the lock.
    return s_->readSome(buf, n);
  }
  Result<void> writeAll(std::string_view d) override { return s_->writeAll(d); }
  void setReadDeadline(Deadline d) override { s_->setReadDeadline(d); }
  void setWriteDeadline(Deadline d) override { s_->setWriteDeadline(d); }
  void shutdownWrite() override { s_->shutdownWrite(); }
  void close() override { s_->close(); }
  Transport transport() const override { return s_->transport(); }
  std::string remote() const override { return s_->remote(); }

 private:
  std::mutex mu_;
  std::string ahead_;
  size_t pos_ = 0;
  std::unique_ptr<Stream> s_;
};

}  // namespace

// With nothing stored, s itself is returned unwrapped.
std::unique_ptr<Stream> prefixedStream(std::string ahead, std::unique_ptr<Stream> s) {
  if (ahead.empty()) return s;
  return std::make_unique<PrefixedStream>(std::move(ahead), std::move(s));
}

}  // namespace http
