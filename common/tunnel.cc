/*
 * Multiplexes many byte streams over one http::Stream connection, using a big-endian frame header
 * (version, type, two flag bytes, stream id, length) and per-stream flow-control windows.
 * Session::Impl owns the connection and two threads. The reader decodes each header and passes it
 * to handle and streamFrame, which buffer data in StreamState and wake waiters; the timer sends
 * keepalive pings and resets streams whose close ran out of time. TunnelStream is the http::Stream
 * handed out by open and accept. Its reads and writes wait on the stream's condition variable
 * under the shared mutex mu. Every frame goes out through writeFrame, one at a time, and end stops
 * the session once and wakes all waiters.
 */
#include "common/tunnel.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace tunnel {

// Byte 0 is the version, 1 the type, 2–3 the flags, 4–7 the stream and 8–11 the length, most
// significant first. Example: stream 5 with length 0x1000 gives bytes 4–7 as 00 00 00 05 and bytes
// 8–11 as 00 00 10 00.
std::string encode(const Header& h) {
  std::string b(kHeaderSize, '\0');
  b[0] = char(h.version);
  b[1] = char(h.type);
  b[2] = char(h.flags >> 8);
  b[3] = char(h.flags & 0xff);
  for (int k = 0; k < 4; ++k) {
    b[4 + k] = char((h.stream >> (24 - 8 * k)) & 0xff);
    b[8 + k] = char((h.length >> (24 - 8 * k)) & 0xff);
  }
  return b;
}

Result<Header> decode(std::string_view b) {
  if (b.size() < kHeaderSize) return fail("short frame header", ErrorKind::Invalid);
  // Casting through uint8_t first keeps a byte above 0x7f from sign-extending where char is
  // signed.
  auto u = [&](size_t i) { return uint32_t(uint8_t(b[i])); };
  Header h;
  h.version = uint8_t(b[0]);
  h.type = uint8_t(b[1]);
  h.flags = uint16_t(u(2) << 8 | u(3));
  h.stream = u(4) << 24 | u(5) << 16 | u(6) << 8 | u(7);
  h.length = u(8) << 24 | u(9) << 16 | u(10) << 8 | u(11);
  // The fields are filled before checking; only version 0 and types up to kGoAway are accepted.
  if (h.version != 0) return fail("unsupported tunnel version " + std::to_string(h.version), ErrorKind::Invalid);
  if (h.type > kGoAway) return fail("unknown frame type " + std::to_string(h.type), ErrorKind::Invalid);
  return h;
}

// Returns how many leading bytes hold whole frames, and appends their headers to out when given. A
// trailing partial header, or a data frame whose payload has not fully arrived, stops the scan
// without error. Only data frames carry payload bytes; for the other types, length is a value such
// as a window credit, a ping value or a reason code.
Result<size_t> scanFrames(std::string_view bytes, std::vector<Header>* out) {
  size_t pos = 0;
  while (bytes.size() - pos >= kHeaderSize) {
    auto h = decode(bytes.substr(pos, kHeaderSize));
    if (!h) return std::unexpected(h.error());
    size_t payload = h->type == kData ? h->length : 0;
    if (bytes.size() - pos - kHeaderSize < payload) break;
    pos += kHeaderSize + payload;
    if (out) out->push_back(*h);
  }
  return pos;
}

namespace {
using Steady = std::chrono::steady_clock;

// Per-stream state shared by the reader thread, the timer and the TunnelStream; every field except
// id is read and written under Session::Impl::mu.
struct StreamState {
  explicit StreamState(uint32_t i) : id(i) {}
  uint32_t id;
  std::condition_variable cv;
  std::deque<std::string> chunks;  // received, not yet read
  size_t head = 0;                 // read position in chunks.front()
  // Unread bytes across all chunks, counted from head in the front chunk.
  size_t buffered = 0;
  uint32_t recvWindow = kInitialWindow;  // what the peer may still send
  uint32_t sendWindow = kInitialWindow;  // what we may still send
  // remoteFin means the peer sent FIN and localFin that this side closed. reset is set by a RST
  // from the peer or when a close runs out of time. taken marks a stream handed out by accept.
  bool remoteFin = false, localFin = false, reset = false, taken = false;
  // Set when this side closes before the peer has sent FIN; once it passes, the timer resets the
  // stream.
  std::optional<TimePoint> closeBy;
  http::Stream::Deadline deadline;
};
}  // namespace

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
  // Uses opt.clock when given, else the real clock. It is held by reference, so that clock must
  // outlive the session.
  Impl(std::unique_ptr<http::Stream> c, Options o)
      : conn(std::move(c)), opt(std::move(o)), clock(opt.clock ? *opt.clock : realClock()) {}

  std::unique_ptr<http::Stream> conn;
  Options opt;
  Clock& clock;

  mutable std::mutex mu;
  std::condition_variable acceptCv, endCv;
  std::map<uint32_t, std::shared_ptr<StreamState>> streams;  // guarded by mu
  std::deque<std::shared_ptr<StreamState>> backlog;           // guarded by mu
  bool over = false;                                          // guarded by mu
  std::string reason;                                         // guarded by mu
  uint32_t nextId = 1;                                        // guarded by mu
  // The value for the next ping. A reply matches only when it carries pingValue - 1, the value
  // last sent.
  uint32_t pingValue = 0;                                     // guarded by mu
  std::optional<TimePoint> pingSentAt;                        // guarded by mu
  TimePoint nextPing;                                         // guarded by mu

  // One frame at a time onto the connection: a turn taken under turnMu. (Not a timed mutex: its
  // timed lock is a call the thread checker cannot see, so it would see no lock at all.)
  std::mutex turnMu;
  std::condition_variable turnCv;
  // True while one frame is being written; waiters in writeFrame sleep on turnCv until it clears.
  bool writing = false;  // guarded by turnMu
  // Bytes read ahead from the connection; inHead is the offset of the first unread one, and only
  // readExact touches either, on the reader thread.
  std::string inBuf;         // reader thread only
  size_t inHead = 0;
  // Each thread's lambda holds a shared_ptr to this Impl, so the Impl lives until both threads
  // return.
  std::jthread reader, timer;

  // Needs the Impl already owned by a shared_ptr, because of shared_from_this; the Session
  // constructor makes sure of that. The first keepalive falls due one keepAlive period after
  // start.
  void start() {
    nextPing = clock.now() + opt.keepAlive;
    auto self = shared_from_this();
    reader = std::jthread([self](std::stop_token) { self->readLoop(); });
    timer = std::jthread([self](std::stop_token st) { self->timerLoop(st); });
  }

  // Ends the session once; the first reason stays.
  void end(const std::string& why, std::optional<uint32_t> goAway = std::nullopt) {
    {
      std::lock_guard l(mu);
      if (over) return;
      over = true;
      reason = why;
      // Wakes every reader and writer blocked on a stream, including streams still waiting to be
      // accepted, so they see over and fail with reason.
      for (auto& [id, s] : streams) s->cv.notify_all();
      for (auto& s : backlog) s->cv.notify_all();
    }
    // The GoAway, with its reason code in length, is written before the connection is closed so
    // that it can still go out. A failed write is ignored.
    if (goAway) (void)writeFrame({0, kGoAway, 0, 0, *goAway}, {});
    conn->close();
    acceptCv.notify_all();
    endCv.notify_all();
  }

  // Waits up to writeTimeout only for the turn, not for the write itself; a timeout returns
  // TimedOut without touching the connection.
  Result<void> writeFrame(const Header& h, std::string_view payload) {
    {
      std::unique_lock t(turnMu);
      if (!turnCv.wait_for(t, opt.writeTimeout, [&] { return !writing; }))
        return fail("write timeout", ErrorKind::TimedOut);
      writing = true;
    }
    // The guard's destructor gives the turn back on every return path, a failed write included,
    // and wakes one waiter.
    struct Turn {
      Impl& i;
      ~Turn() {
        {
          std::lock_guard t(i.turnMu);
          i.writing = false;
        }
        i.turnCv.notify_one();
      }
    } turn{*this};
    std::string head = encode(h);
    Result<void> r;
    // Payloads up to 64 KiB go out with the header in one writeAll, and larger ones as two writes,
    // which avoids copying the payload. Holding the turn keeps other frames from landing between
    // the two.
    if (payload.size() <= 64 * 1024) {
      head.append(payload);
      r = conn->writeAll(head);
    } else {
      r = conn->writeAll(head);
      if (r) r = conn->writeAll(payload);
    }
    return r;
  }

  // Fills dst from the buffered bytes, then straight from the connection.
  Result<void> readExact(char* dst, size_t n) {
    // Needs inHead <= inBuf.size(). Once the copy empties the buffer it is reset, so the next
    // refill starts at offset 0.
    size_t have = std::min(n, inBuf.size() - inHead);
    std::memcpy(dst, inBuf.data() + inHead, have);
    inHead += have;
    if (inHead == inBuf.size()) {
      inBuf.clear();
      inHead = 0;
    }
    while (have < n) {
      // When 16 KiB or more is still needed, the read goes straight into dst. Smaller remainders
      // refill inBuf with up to 64 KiB, so many small headers cost one read. Example: 100 bytes
      // are needed and the read returns 300; 100 are copied, inHead becomes 100, and the other 200
      // serve later calls.
      if (n - have >= 16 * 1024) {
        auto got = conn->readSome(dst + have, n - have);
        if (!got) return std::unexpected(got.error());
        // A zero-byte read means the peer closed the connection, and it is reported as Closed.
        if (*got == 0) return fail("the relay closed the connection", ErrorKind::Closed);
        have += *got;
        continue;
      }
      inBuf.resize(64 * 1024);
      auto got = conn->readSome(inBuf.data(), inBuf.size());
      if (!got) return std::unexpected(got.error());
      if (*got == 0) return fail("the relay closed the connection", ErrorKind::Closed);
      inBuf.resize(*got);
      size_t k = std::min(n - have, inBuf.size());
      std::memcpy(dst + have, inBuf.data(), k);
      have += k;
      inHead = k;
      if (inHead == inBuf.size()) {
        inBuf.clear();
        inHead = 0;
      }
    }
    return {};
  }

  // Skips the payload of an unknown or refused stream, so that the next header is read from the
  // right offset.
  Result<void> discard(size_t n) {
    char scratch[16 * 1024];
    while (n) {
      size_t k = std::min(n, sizeof scratch);
      if (auto r = readExact(scratch, k); !r) return r;
      n -= k;
    }
    return {};
  }

  // The caller holds mu. This drops only the map's reference; a TunnelStream still holding the
  // state keeps it alive.
  void forgetLocked(uint32_t id) { streams.erase(id); }

  // Runs on the reader thread until a read fails, a header does not decode, or handle reports that
  // the session ended. A bad header ends the session with a GoAway carrying kProtocolError.
  void readLoop() {
    char hb[kHeaderSize];
    for (;;) {
      auto r = readExact(hb, kHeaderSize);
      if (!r) return end(r.error().text);
      auto h = decode(std::string_view(hb, kHeaderSize));
      if (!h) return end("protocol error: " + h.error().text, kProtocolError);
      if (!handle(*h)) return;
    }
  }

  // One frame; false once the session has ended.
  bool handle(const Header& h) {
    switch (h.type) {
      case kPing:
        // A ping with SYN is answered by an ACK that echoes its value.
        if (h.flags & kSyn) {
          if (!writeFrame({0, kPing, kAck, 0, h.length}, {})) return end("write timeout"), false;
        } else if (h.flags & kAck) {
          std::lock_guard l(mu);
          // pingValue has already moved past the value sent. Example: after the first ping (value
          // 0), pingValue is 1, and an ACK with length 0 matches.
          if (pingSentAt && h.length == pingValue - 1) pingSentAt.reset();
        }
        return true;
      case kGoAway:
        // A GoAway carrying the normal code is ignored, and the reader goes on to the next frame.
        if (h.length == kNormal) return true;
        end("the relay ended the tunnel (reason " + std::to_string(h.length) + ")");
        return false;
      default:
        return streamFrame(h);
    }
  }

  // Under mu it finds or creates the stream and checks the window. The payload is then read
  // without mu, so readers and writers are not held up while the connection is read.
  bool streamFrame(const Header& h) {
    std::shared_ptr<StreamState> s;
    bool refuse = false;
    {
      std::unique_lock l(mu);
      auto it = streams.find(h.stream);
      if (h.flags & kSyn) {
        if (it != streams.end()) {
          l.unlock();
          end("protocol error: stream " + std::to_string(h.stream) + " opened twice", kProtocolError);
          return false;
        }
        // A client never accepts incoming streams, and a server with a full backlog refuses too;
        // either way the refusal is answered below with a RST.
        if (opt.role == Role::Client || backlog.size() >= opt.backlog) {
          refuse = true;
        } else {
          s = std::make_shared<StreamState>(h.stream);
          streams[h.stream] = s;
          backlog.push_back(s);
          acceptCv.notify_one();
        }
      } else if (it != streams.end()) {
        s = it->second;
      }
      // A data frame larger than the remaining receive window ends the session. The check is made
      // only for a known stream.
      if (s && h.type == kData && h.length > s->recvWindow) {
        l.unlock();
        end("protocol error: data beyond the window on stream " + std::to_string(h.stream), kProtocolError);
        return false;
      }
    }
    if (refuse) {
      // The RST goes out before the refused frame's payload is discarded.
      if (!writeFrame({0, kWindowUpdate, kRst, h.stream, 0}, {})) return end("write timeout"), false;
    }
    if (h.type == kData && h.length > 0) {
      if (!s) {
        if (auto r = discard(h.length); !r) return end(r.error().text), false;
      } else {
        std::string payload(h.length, '\0');
        if (auto r = readExact(payload.data(), payload.size()); !r) return end(r.error().text), false;
        std::lock_guard l(mu);
        // The window shrinks even when the data is dropped because the stream was closed or reset,
        // since the peer counted those bytes against it.
        s->recvWindow -= h.length;
        if (!s->remoteFin && !s->reset && !s->localFin) {
          s->buffered += payload.size();
          s->chunks.push_back(std::move(payload));
        }
        s->cv.notify_all();
      }
    }
    if (!s) return true;
    std::unique_lock l(mu);
    // The length of a WINDOW_UPDATE is a credit added to the send window, and writers waiting for
    // credit are woken.
    if (h.type == kWindowUpdate) {
      s->sendWindow += h.length;
      s->cv.notify_all();
    }
    // A RST removes the stream at once, and a FIN on the same frame is not looked at.
    if (h.flags & kRst) {
      s->reset = true;
      forgetLocked(s->id);
      s->cv.notify_all();
      return true;
    }
    // A second FIN is a protocol error. Once both sides have sent FIN, the stream is dropped from
    // the map.
    if (h.flags & kFin) {
      if (s->remoteFin || s->reset) {
        l.unlock();
        end("protocol error: stream " + std::to_string(h.stream) + " closed twice", kProtocolError);
        return false;
      }
      s->remoteFin = true;
      if (s->localFin) forgetLocked(s->id);
      s->cv.notify_all();
    }
    return true;
  }

  // Wakes about once a second. Under mu it decides whether a keepalive is due and which closing
  // streams have passed closeBy; all writes happen after mu is released, since writeFrame can
  // block for up to writeTimeout.
  void timerLoop(std::stop_token st) {
    while (!clock.sleepFor(std::chrono::seconds(1), st)) {
      TimePoint now = clock.now();
      std::optional<uint32_t> ping;
      std::vector<uint32_t> expired;
      {
        std::lock_guard l(mu);
        if (over) return;
        // An unanswered ping older than pingTimeout is left to the check below. Otherwise a new
        // ping is due only when keepalive is on, no ping is outstanding, and nextPing has passed.
        if (pingSentAt && now - *pingSentAt >= opt.pingTimeout) {
          // handled below, outside the lock
        } else if (opt.keepAlive.count() > 0 && !pingSentAt && now >= nextPing) {
          ping = pingValue++;
          pingSentAt = now;
          nextPing = now + opt.keepAlive;
        }
        for (auto it = streams.begin(); it != streams.end();) {
          // Streams closed here whose peer sent no FIN within closeTimeout are reset and dropped,
          // and each is sent a RST below.
          if (it->second->closeBy && now >= *it->second->closeBy) {
            expired.push_back(it->first);
            it->second->reset = true;
            it->second->cv.notify_all();
            it = streams.erase(it);
          } else {
            ++it;
          }
        }
      }
      {
        // end is called only after unlocking, because end takes mu itself.
        std::unique_lock l(mu);
        if (pingSentAt && now - *pingSentAt >= opt.pingTimeout) {
          l.unlock();
          return end("keepalive timeout");
        }
      }
      if (ping) (void)writeFrame({0, kPing, kSyn, 0, *ping}, {});
      for (uint32_t id : expired) (void)writeFrame({0, kWindowUpdate, kRst, id, 0}, {});
    }
  }

  // After a read: grants the window back once enough is free to be worth a frame.
  void maybeGrant(StreamState& s) {
    // room is what can be granted: maxWindow less the unread bytes and the window still open.
    // Example: with maxWindow 256 KiB, 10 KiB buffered and 100 KiB of window left, room is 146
    // KiB, which is at least half, so the window grows to 246 KiB. With 140 KiB left, room is 106
    // KiB and nothing is sent. When buffered plus window exceed maxWindow, the subtraction wraps,
    // and the first test returns before room is used.
    uint32_t delta = 0;
    {
      std::lock_guard l(mu);
      if (s.reset || over || s.remoteFin) return;
      uint64_t room = uint64_t(opt.maxWindow) - s.buffered - s.recvWindow;
      if (s.buffered + s.recvWindow > opt.maxWindow || room < opt.maxWindow / 2) return;
      delta = uint32_t(room);
      s.recvWindow += delta;
    }
    (void)writeFrame({0, kWindowUpdate, 0, s.id, delta}, {});
  }
};

namespace {
// Holds the session Impl and the stream state by shared_ptr, so both outlive the Session object
// for as long as this stream exists; destruction closes the stream.
class TunnelStream final : public http::Stream {
 public:
  TunnelStream(std::shared_ptr<Session::Impl> session, std::shared_ptr<StreamState> s)
      : session_(std::move(session)), s_(std::move(s)) {}
  ~TunnelStream() override { close(); }

  // Blocks until there is data, a FIN, a reset, the end of the session or the read deadline;
  // buffered data is always returned before any of those. End of stream reads as 0 bytes, whether
  // the peer sent FIN or this side closed.
  Result<size_t> readSome(char* buf, size_t n) override {
    if (n == 0) return size_t{0};
    auto& m = *session_;
    size_t got = 0;
    {
      std::unique_lock l(m.mu);
      for (;;) {
        if (s_->buffered > 0) break;
        if (s_->remoteFin || s_->localFin) return size_t{0};
        if (s_->reset) return fail("the stream was reset", ErrorKind::Closed);
        if (m.over) return fail(m.reason, ErrorKind::Closed);
        if (s_->deadline) {
          // The read deadline is measured on the steady clock, not on the session's Clock.
          if (Steady::now() >= *s_->deadline) return fail("timeout", ErrorKind::TimedOut);
          s_->cv.wait_until(l, *s_->deadline);
        } else {
          s_->cv.wait(l);
        }
      }
      while (got < n && !s_->chunks.empty()) {
        std::string& front = s_->chunks.front();
        size_t k = std::min(n - got, front.size() - s_->head);
        std::memcpy(buf + got, front.data() + s_->head, k);
        got += k;
        s_->head += k;
        if (s_->head == front.size()) {
          s_->chunks.pop_front();
          s_->head = 0;
        }
      }
      s_->buffered -= got;
    }
    // Runs after unlocking, since maybeGrant takes mu and may write a frame.
    m.maybeGrant(*s_);
    return got;
  }

  // Each frame is no larger than the send window at the time of its wait. The window is taken
  // under mu before writing, so two writers on one stream never together exceed it. Example: 100
  // KiB against a 64 KiB window sends 64 KiB, then waits for a WINDOW_UPDATE before sending the
  // rest.
  Result<void> writeAll(std::string_view data) override {
    auto& m = *session_;
    while (!data.empty()) {
      size_t k;
      {
        std::unique_lock l(m.mu);
        // There is no deadline here; with no credit from the peer, this waits until a reset, a
        // close or the end of the session.
        s_->cv.wait(l, [&] { return s_->sendWindow > 0 || s_->reset || s_->localFin || m.over; });
        if (m.over) return fail(m.reason, ErrorKind::Closed);
        if (s_->reset) return fail("the stream was reset", ErrorKind::Closed);
        if (s_->localFin) return fail("the stream was closed", ErrorKind::Closed);
        k = std::min<size_t>(data.size(), s_->sendWindow);
        s_->sendWindow -= uint32_t(k);
      }
      if (auto r = m.writeFrame({0, kData, 0, s_->id, uint32_t(k)}, data.substr(0, k)); !r) return r;
      data.remove_prefix(k);
    }
    return {};
  }

  // The notify lets a blocked readSome pick up the new deadline at once.
  void setReadDeadline(Deadline d) override {
    std::lock_guard l(session_->mu);
    s_->deadline = d;
    s_->cv.notify_all();
  }

  // Only the first call acts, through localFin. If the peer has already sent FIN, the stream is
  // forgotten now; otherwise closeBy lets the timer reset it after closeTimeout. The FIN goes out
  // as a zero-length WINDOW_UPDATE, and nothing is sent once the stream is reset or the session is
  // over.
  void close() override {
    auto& m = *session_;
    {
      std::lock_guard l(m.mu);
      if (s_->localFin) return;
      s_->localFin = true;
      s_->cv.notify_all();
      if (s_->reset || m.over) return;
      if (s_->remoteFin) m.forgetLocked(s_->id);
      else s_->closeBy = m.clock.now() + m.opt.closeTimeout;
    }
    (void)m.writeFrame({0, kWindowUpdate, kFin, s_->id, 0}, {});
  }

  http::Transport transport() const override { return http::Transport::Tunnel; }
  // The remote given in the session options, the same for every stream.
  std::string remote() const override { return session_->opt.remote; }

 private:
  std::shared_ptr<Session::Impl> session_;
  std::shared_ptr<StreamState> s_;
};
}  // namespace

Session::Session(std::unique_ptr<http::Stream> conn, Options options)
    : impl_(std::make_shared<Impl>(std::move(conn), std::move(options))) {
  impl_->start();
}

Session::~Session() {
  close();
  // The threads hold the session alive; they end once the connection is closed.
  impl_->timer.request_stop();
  // A join is skipped when the destructor runs on that same thread; std::jthread::join would throw
  // resource_deadlock_would_occur there.
  if (impl_->reader.joinable() && impl_->reader.get_id() != std::this_thread::get_id()) impl_->reader.join();
  if (impl_->timer.joinable() && impl_->timer.get_id() != std::this_thread::get_id()) impl_->timer.join();
}

// Waits for a stream the reader put in the backlog, or for the session to end. Accepting raises
// the receive window from kInitialWindow to maxWindow and tells the peer with an ACK carrying the
// extra credit.
Result<std::unique_ptr<http::Stream>> Session::accept() {
  auto& m = *impl_;
  std::shared_ptr<StreamState> s;
  {
    std::unique_lock l(m.mu);
    m.acceptCv.wait(l, [&] { return !m.backlog.empty() || m.over; });
    if (m.over) return fail(m.reason, ErrorKind::Closed);
    s = m.backlog.front();
    m.backlog.pop_front();
    s->taken = true;
    // A maxWindow at or below the initial window grants 0 instead of wrapping. Example: maxWindow
    // 1 MiB with kInitialWindow 256 KiB grants 768 KiB.
    uint32_t grant = m.opt.maxWindow > kInitialWindow ? m.opt.maxWindow - kInitialWindow : 0;
    s->recvWindow += grant;
    l.unlock();
    if (auto r = m.writeFrame({0, kWindowUpdate, kAck, s->id, grant}, {}); !r) return std::unexpected(r.error());
  }
  return std::make_unique<TunnelStream>(impl_, s);
}

// Ids start at 1 and step by two, so the ids this side opens are odd: 1, 3, 5. The SYN carries the
// same extra credit as accept's ACK.
Result<std::unique_ptr<http::Stream>> Session::open() {
  auto& m = *impl_;
  std::shared_ptr<StreamState> s;
  uint32_t grant = m.opt.maxWindow > kInitialWindow ? m.opt.maxWindow - kInitialWindow : 0;
  {
    std::lock_guard l(m.mu);
    if (m.over) return fail(m.reason, ErrorKind::Closed);
    s = std::make_shared<StreamState>(m.nextId);
    m.nextId += 2;
    s->recvWindow += grant;
    // The stream is registered before the SYN is written, so a reply racing the write finds it.
    m.streams[s->id] = s;
  }
  if (auto r = m.writeFrame({0, kWindowUpdate, kSyn, s->id, grant}, {}); !r) return std::unexpected(r.error());
  return std::make_unique<TunnelStream>(impl_, s);
}

// A normal close sends a GoAway with kNormal, which handle on the other end ignores.
void Session::close() { impl_->end("closed", kNormal); }

// Blocks until end has run, then returns the first reason.
std::string Session::wait() {
  std::unique_lock l(impl_->mu);
  impl_->endCv.wait(l, [&] { return impl_->over; });
  return impl_->reason;
}

bool Session::ended() const {
  std::lock_guard l(impl_->mu);
  return impl_->over;
}

// Counts the map's entries, which include streams waiting to be accepted and streams closed here
// that still wait for the peer's FIN.
size_t Session::streams() const {
  std::lock_guard l(impl_->mu);
  return impl_->streams.size();
}

}  // namespace tunnel
