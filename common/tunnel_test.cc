/*
 * Drives a server-role tunnel::Session from the relay's side by writing and reading raw frames
 * over an in-memory pipe, with a fake clock so that keepalive and close timers move only when a
 * test advances them. Pair wires the session, the clock and a RawPeer together: RawPeer encodes
 * the frames the session reads and decodes the frames it answers with. The flow-control test
 * instead pairs a server Session with a client Session so that real streams carry data both ways.
 * The frame tests call encode, decode and scanFrames directly.
 */
#include "common/tunnel.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using tunnel::Header;

// The relay's side of a tunnel, spoken byte by byte by the test.
struct RawPeer {
  // The relay's end of the pipe; the session holds the other end.
  std::unique_ptr<http::Stream> s;

  void send(const Header& h, std::string_view payload = {}) {
    ASSERT_TRUE(s->writeAll(tunnel::encode(h) + std::string(payload)));
  }
  // Fills exactly n bytes over as many readSome calls as it takes, and returns false if the
  // connection fails or ends first, so a frame cut short by a closed tunnel reads as no frame.
  bool readExact(char* p, size_t n) {
    while (n) {
      auto got = s->readSome(p, n);
      if (!got || *got == 0) return false;
      p += *got;
      n -= *got;
    }
    return true;
  }
  // A ping of the relay's own, answered, shows that everything sent before it has been read.
  // Returns the other frames that came meanwhile.
  std::vector<Header> sync() {
    // 777 tells this ping's answer apart from the session's own pings, whose values count up from
    // 0 in the keepalive test.
    send({0, tunnel::kPing, tunnel::kSyn, 0, 777});
    std::vector<Header> others;
    for (auto f = frame(); f; f = frame()) {
      // Frames that arrive before the answer, such as resets, are handed back to the caller rather
      // than dropped.
      if (f->first == Header{0, tunnel::kPing, tunnel::kAck, 0, 777}) return others;
      others.push_back(f->first);
    }
    ADD_FAILURE() << "the tunnel ended";
    return others;
  }
  // The next frame; nullopt when the connection ended.
  std::optional<std::pair<Header, std::string>> frame() {
    char hb[12];
    if (!readExact(hb, 12)) return std::nullopt;
    auto h = tunnel::decode(std::string_view(hb, 12));
    EXPECT_TRUE(h);
    // Only data frames carry payload bytes. For the other types, length is a value in itself (a
    // window grant, a ping value, a go-away code), so nothing follows the header.
    std::string payload(h->type == tunnel::kData ? h->length : 0, '\0');
    if (!readExact(payload.data(), payload.size())) return std::nullopt;
    return std::pair{*h, payload};
  }
};

struct Pair {
  // Declared before server, so it is built first and destroyed last: the session never runs
  // against a clock that is already gone.
  FakeClock clock;
  std::unique_ptr<tunnel::Session> server;
  RawPeer peer;
  explicit Pair(tunnel::Options o = {}) {
    auto [a, b] = http::memoryPipe();
    // The session's timers sleep on this clock, so time passes only through clock.advance.
    o.clock = &clock;
    server = std::make_unique<tunnel::Session>(std::move(a), o);
    peer.s = std::move(b);
  }
};

TEST(TunnelFrames, EncodeAndDecodeAreExactAndRefuseUnknownVersionsAndTypes) {
  // kSyn|kAck gives flags 3, and 3932160 is 0x3C0000. The expected bytes show that every
  // multi-byte field is written most significant byte first.
  Header h{0, tunnel::kWindowUpdate, tunnel::kSyn | tunnel::kAck, 0x01020304, 3932160};
  std::string b = tunnel::encode(h);
  EXPECT_EQ(b, std::string("\x00\x01\x00\x03\x01\x02\x03\x04\x00\x3c\x00\x00", 12));
  EXPECT_EQ(*tunnel::decode(b), h);
  std::string v1 = b;
  v1[0] = 1;
  // Version 1 is refused even though the rest of the header is valid.
  EXPECT_FALSE(tunnel::decode(v1));
  std::string t4 = b;
  t4[1] = 4;
  // Type 4 is one past kGoAway.
  EXPECT_FALSE(tunnel::decode(t4));
  // Eleven bytes are one short of a header.
  EXPECT_FALSE(tunnel::decode(b.substr(0, 11)));
}

TEST(TunnelFrames, ScanningGivesTheSameFramesHoweverTheBytesAreCut) {
  // 17 + 12 + 12 = 41 bytes in all. The ping's length of 7 is a value, so no payload follows it
  // and scanFrames must not skip 7 bytes after it.
  std::string all = tunnel::encode({0, tunnel::kData, tunnel::kSyn, 1, 5}) + "hello" +
                    tunnel::encode({0, tunnel::kPing, tunnel::kSyn, 0, 7}) +
                    tunnel::encode({0, tunnel::kData, tunnel::kFin, 1, 0});
  std::vector<Header> whole;
  ASSERT_EQ(*tunnel::scanFrames(all, &whole), all.size());
  ASSERT_EQ(whole.size(), 3u);
  std::mt19937 rng(7);
  for (int round = 0; round < 200; ++round) {
    size_t cut = rng() % (all.size() + 1);
    std::vector<Header> first, second;
    // A prefix cut anywhere yields only its whole frames, and used says where the unfinished frame
    // begins. For example, a cut at 20 keeps the 17-byte first frame and leaves 3 bytes of the
    // ping for the second scan.
    size_t used = *tunnel::scanFrames(std::string_view(all).substr(0, cut), &first);
    std::string rest = all.substr(used);
    ASSERT_EQ(*tunnel::scanFrames(rest, &second), rest.size());
    first.insert(first.end(), second.begin(), second.end());
    EXPECT_EQ(first, whole) << "cut at " << cut;
  }
  // A first byte of 7 is an unknown version, so the scan fails instead of reporting zero frames.
  EXPECT_FALSE(tunnel::scanFrames(std::string(12, '\x07'), nullptr));
}

TEST(Tunnel, ServesStreamsFromFramesSplitAtRandomBoundaries) {
  Pair p;
  std::string wire;
  // Stream 1's request is split across two data frames with stream 3's opening between them; only
  // the first frame of each stream carries SYN.
  wire += tunnel::encode({0, tunnel::kData, tunnel::kSyn, 1, 6}) + "GET / ";
  wire += tunnel::encode({0, tunnel::kData, tunnel::kSyn, 3, 3}) + "abc";
  wire += tunnel::encode({0, tunnel::kData, 0, 1, 9}) + "HTTP/1.1\n";
  wire += tunnel::encode({0, tunnel::kPing, tunnel::kSyn, 0, 42});
  wire += tunnel::encode({0, tunnel::kData, tunnel::kFin, 1, 0});
  wire += tunnel::encode({0, tunnel::kData, 0, 99, 4}) + "lost";  // no such stream: read and dropped
  wire += tunnel::encode({0, tunnel::kData, tunnel::kFin, 3, 0});
  std::mt19937 rng(11);
  std::thread writer([&] {
    size_t pos = 0;
    while (pos < wire.size()) {
      // Chunks of 1 to 9 bytes cut headers and payloads at random points, so the session must
      // piece frames together across reads.
      size_t k = std::min<size_t>(1 + rng() % 9, wire.size() - pos);
      ASSERT_TRUE(p.peer.s->writeAll(wire.substr(pos, k)));
      pos += k;
    }
  });
  auto readAll = [](http::Stream& s) {
    std::string out;
    // A 3-byte buffer makes each stream hand out its data in many small reads.
    char buf[3];
    for (;;) {
      auto n = s.readSome(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  };
  // The first accepted stream is taken to be stream 1, whose SYN arrived first.
  auto one = p.server->accept();
  auto three = p.server->accept();
  ASSERT_TRUE(one && three);
  EXPECT_EQ(readAll(**one), "GET / HTTP/1.1\n");
  EXPECT_EQ(readAll(**three), "abc");
  writer.join();
  // The relay saw: ACK with the grant for each stream, and the answer to its ping.
  std::vector<Header> seen;
  // The order among these three frames is not fixed, so each is looked up below rather than
  // compared by position.
  for (int k = 0; k < 3; ++k) seen.push_back(p.peer.frame()->first);
  auto has = [&](Header h) { return std::find(seen.begin(), seen.end(), h) != seen.end(); };
  // 3932160 is maxWindow minus kInitialWindow (4194304 − 262144): the grant at accept lifts the
  // stream's window from its starting size to the default maximum.
  EXPECT_TRUE(has({0, tunnel::kWindowUpdate, tunnel::kAck, 1, 3932160}));
  EXPECT_TRUE(has({0, tunnel::kWindowUpdate, tunnel::kAck, 3, 3932160}));
  EXPECT_TRUE(has({0, tunnel::kPing, tunnel::kAck, 0, 42}));
  // Data for a stream that was never opened (99) does not count as a protocol error.
  EXPECT_FALSE(p.server->ended());
}

TEST(Tunnel, FlowControlMovesTenMebibytesThroughSmallWindowsBothWays) {
  auto [a, b] = http::memoryPipe();
  tunnel::Options so, co;
  // With maxWindow equal to the initial 256 KiB, the window never grows. So 10 MiB must pass in
  // about 40 window-sized rounds, each one waiting for a window update from the reader.
  so.maxWindow = co.maxWindow = tunnel::kInitialWindow;
  co.role = tunnel::Role::Client;
  tunnel::Session server(std::move(a), so), client(std::move(b), co);
  std::string data(10 << 20, '\0');
  std::mt19937 rng(3);
  for (auto& c : data) c = char(rng());
  auto up = client.open();
  ASSERT_TRUE(up);
  // The write runs on its own thread because it blocks whenever the window is used up, until the
  // reading loop below frees room.
  std::thread sender([&] {
    ASSERT_TRUE((*up)->writeAll(data));
  });
  auto down = server.accept();
  ASSERT_TRUE(down);
  std::string got;
  char buf[100000];
  while (got.size() < data.size()) {
    auto n = (*down)->readSome(buf, sizeof buf);
    ASSERT_TRUE(n);
    ASSERT_GT(*n, 0u);
    got.append(buf, *n);
  }
  sender.join();
  EXPECT_TRUE(got == data);
  // And back: the server's answer on the same stream.
  std::thread answer([&] {
    // Sends 3 MiB back on the accepted stream, then close sends FIN, which ends the client's read
    // loop with 0.
    ASSERT_TRUE((*down)->writeAll(std::string_view(data).substr(0, 3 << 20)));
    (*down)->close();
  });
  std::string back;
  for (;;) {
    auto n = (*up)->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    back.append(buf, *n);
  }
  answer.join();
  EXPECT_TRUE(back == data.substr(0, 3 << 20));
}

TEST(Tunnel, ProtocolErrorsEndTheTunnelWithGoAwayOne) {
  struct Row {
    const char* name;
    std::vector<std::pair<Header, std::string>> frames;
  };
  std::vector<Row> rows = {
      {"SYN twice", {{{0, tunnel::kWindowUpdate, tunnel::kSyn, 1, 0}, ""}, {{0, tunnel::kWindowUpdate, tunnel::kSyn, 1, 0}, ""}}},
      {"data beyond the window",
       {{{0, tunnel::kData, tunnel::kSyn, 1, tunnel::kInitialWindow + 1}, std::string(tunnel::kInitialWindow + 1, 'x')}}},
      {"FIN twice", {{{0, tunnel::kWindowUpdate, tunnel::kSyn | tunnel::kFin, 5, 0}, ""}, {{0, tunnel::kData, tunnel::kFin, 5, 0}, ""}}},
      {"unknown type", {{{0, 9, 0, 0, 0}, ""}}},
  };
  // Each row gets a fresh session. In every row the first frame back must be the go-away: no
  // stream is accepted, so no ACK comes before it.
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    Pair p;
    for (auto& [h, payload] : row.frames) p.peer.send(h, payload);
    auto f = p.peer.frame();
    ASSERT_TRUE(f);
    EXPECT_EQ(f->first, (Header{0, tunnel::kGoAway, 0, 0, tunnel::kProtocolError}));
    // wait returns the end reason, and accept fails from then on.
    EXPECT_TRUE(p.server->wait().starts_with("protocol error")) << p.server->wait();
    EXPECT_FALSE(p.server->accept());
  }
}

TEST(Tunnel, AnUnansweredPingEndsTheTunnelAfterTenSeconds) {
  Pair p;
  // Waits until the keepalive loop is asleep on the fake clock, so that the advance below wakes it
  // rather than racing ahead of it.
  p.clock.waitForSleepers(1);
  // 20 s is keepAlive, so the first ping goes out now with value 0.
  p.clock.advance(20s);
  auto ping = p.peer.frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first, (Header{0, tunnel::kPing, tunnel::kSyn, 0, 0}));
  // Answered: the tunnel stays, and the next ping carries the next value.
  p.peer.send({0, tunnel::kPing, tunnel::kAck, 0, 0});
  // Makes sure the answer has been read before time moves on.
  p.peer.sync();
  p.clock.waitForSleepers(1);
  // Two 10 s steps make up the next 20 s interval; halfway through, the session must still be
  // live.
  p.clock.advance(10s);
  p.clock.waitForSleepers(1);
  EXPECT_FALSE(p.server->ended());
  p.clock.advance(10s);
  ping = p.peer.frame();
  ASSERT_TRUE(ping);
  EXPECT_EQ(ping->first.length, 1u);
  p.clock.waitForSleepers(1);
  // The second ping stays unanswered, so 10 s later (pingTimeout) the session ends.
  p.clock.advance(10s);
  EXPECT_EQ(p.server->wait(), "keepalive timeout");
}

TEST(Tunnel, StreamsBeyondTheBacklogAreReset) {
  tunnel::Options o;
  o.backlog = 2;
  Pair p(o);
  // Three SYNs arrive with no accept between them: two fill the backlog of 2 and the third, stream
  // 5, is refused.
  for (uint32_t id : {1u, 3u, 5u}) p.peer.send({0, tunnel::kWindowUpdate, tunnel::kSyn, id, 0});
  auto f = p.peer.frame();
  ASSERT_TRUE(f);
  // The refusal is a window update carrying RST and nothing else, and the tunnel itself goes on.
  EXPECT_EQ(f->first, (Header{0, tunnel::kWindowUpdate, tunnel::kRst, 5, 0}));
  EXPECT_TRUE(p.server->accept());
  EXPECT_FALSE(p.server->ended());
}

TEST(Tunnel, AStreamTheRelayNeverClosesIsResetAfterFiveMinutes) {
  Pair p;
  p.peer.send({0, tunnel::kWindowUpdate, tunnel::kSyn, 1, 0});
  auto s = p.server->accept();
  ASSERT_TRUE(s);
  (*s)->close();
  // First comes the ACK that accept sends, then the FIN that close sends.
  EXPECT_EQ(p.peer.frame()->first.flags, tunnel::kAck);
  EXPECT_EQ(p.peer.frame()->first, (Header{0, tunnel::kWindowUpdate, tunnel::kFin, 1, 0}));
  // Our FIN alone leaves the stream counted: it stays until the relay's FIN arrives or the close
  // timeout runs out.
  EXPECT_EQ(p.server->streams(), 1u);
  // 15 × 20 s = 300 s, the closeTimeout. Answering each ping keeps the keepalive from ending the
  // tunnel first.
  for (int k = 0; k < 15; ++k) {  // 300 s, answering each ping
    p.clock.waitForSleepers(1);
    p.clock.advance(20s);
    auto f = p.peer.frame();
    ASSERT_EQ(f->first.type, tunnel::kPing);
    p.peer.send({0, tunnel::kPing, tunnel::kAck, 0, f->first.length});
    auto others = p.peer.sync();
    if (k < 14) {
      EXPECT_EQ(p.server->streams(), 1u);
      EXPECT_TRUE(others.empty());
    } else {
      // The reset goes out right behind the ping; the answer to ours may overtake it.
      if (others.empty()) others.push_back(p.peer.frame()->first);
      EXPECT_EQ(others, (std::vector<Header>{{0, tunnel::kWindowUpdate, tunnel::kRst, 1, 0}}));
    }
  }
  // The reset also removed the stream from the count.
  EXPECT_EQ(p.server->streams(), 0u);
}

}  // namespace
