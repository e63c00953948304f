/*
 * Checks every kind of stream against one set of behaviours: large transfers both ways at once,
 * read deadlines that fail a read without ending the stream, close waking a blocked reader, and
 * the peer seeing the end. Further tests cover TCP reads taken directly and after a wait, sockets
 * moved from another io_context, and TLS handshakes with server names, ALPN and deadlines.
 */
#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

#include <boost/asio/ssl.hpp>

#include "common/stream_asio.h"
#include "common/tls.h"
#include "common/stream.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

using namespace std::chrono_literals;

namespace {

// Stops at an error or the end, so a short result shows up as a failed comparison rather than a
// hang.
std::string readExactly(http::Stream& s, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    auto got = s.readSome(buf, std::min(sizeof buf, n - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

// A connected pair of plain TCP sockets on the loopback, both on the streams' io_context.
std::pair<http::tcp::socket, http::tcp::socket> tcpPair() {
  // Port 0 lets the system pick a free loopback port.
  http::tcp::acceptor acc(http::streamIo(), {boost::asio::ip::address_v4::loopback(), 0});
  http::tcp::socket client(http::streamIo()), server(http::streamIo());
  client.connect(acc.local_endpoint());
  acc.accept(server);
  return {std::move(client), std::move(server)};
}

// Runs the same checks on every kind of stream pair.
void checkPair(http::Stream& a, http::Stream& b) {
  // Both ways at once, more than any buffer holds.
  std::string big(3 << 20, 'x');
  // Spreads letters through the run of 'x', so bytes out of place would not compare equal.
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>('a' + i % 26);
  // Both writes run in their own threads: 3 MiB is more than the memory pipe's 1 MiB window, so
  // the writer must wait for the reader.
  auto sent = std::async(std::launch::async, [&] { return a.writeAll(big).has_value(); });
  auto back = std::async(std::launch::async, [&] { return b.writeAll("pong").has_value(); });
  EXPECT_EQ(readExactly(b, big.size()), big);
  EXPECT_EQ(readExactly(a, 4), "pong");
  EXPECT_TRUE(sent.get());
  EXPECT_TRUE(back.get());

  // A read past its deadline fails with TimedOut, and the stream goes on working.
  a.setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char c;
  auto r = a.readSome(&c, 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // With the deadline cleared, later reads wait as long as needed.
  a.setReadDeadline(std::nullopt);
  ASSERT_TRUE(b.writeAll("late").has_value());
  EXPECT_EQ(readExactly(a, 4), "late");

  // Closing wakes a read blocked in another thread.
  auto blocked = std::async(std::launch::async, [&] { return a.readSome(&c, 1); });
  // Confirms the read is really blocked before close is called.
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);
  a.close();
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  auto end = blocked.get();
  // A closed stream may answer with a Closed error or with 0, depending on its kind.
  EXPECT_TRUE(!end.has_value() || *end == 0);
  // The other end sees the end of the stream.
  b.setReadDeadline(std::chrono::steady_clock::now() + 5s);
  auto eof = b.readSome(&c, 1);
  // Any result but a timeout shows the close reached the peer.
  EXPECT_TRUE(!eof.has_value() ? eof.error().kind != ErrorKind::TimedOut : *eof == 0);
}

TEST(Stream, MemoryPipe) {
  auto [a, b] = http::memoryPipe("phone", "receiver");
  EXPECT_EQ(a->transport(), http::Transport::Memory);
  EXPECT_EQ(a->remote(), "phone");
  checkPair(*a, *b);
}

TEST(Stream, Tcp) {
  auto [c, s] = tcpPair();
  auto a = http::tcpStream(std::move(c));
  auto b = http::tcpStream(std::move(s));
  EXPECT_EQ(a->transport(), http::Transport::Tcp);
  EXPECT_EQ(a->remote().rfind("127.0.0.1:", 0), 0u);
  checkPair(*a, *b);
}

TEST(Stream, TcpReadsWhatArrivedThenTheEndEveryTime) {
  auto [c, s] = tcpPair();
  auto a = http::tcpStream(std::move(c));
  auto b = http::tcpStream(std::move(s));
  // Sent before the reader asks (taken at once) and while it waits (taken once woken).
  ASSERT_TRUE(a->writeAll("early ").has_value());
  // The 1 MiB arrives after the reader has started waiting, and shutdownWrite then sends the end.
  auto later = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(20ms);
    bool ok = a->writeAll(std::string(1 << 20, 'z')).has_value();
    a->shutdownWrite();
    return ok;
  });
  std::string got;
  std::vector<char> buf(256 << 10);
  b->setReadDeadline(std::chrono::steady_clock::now() + 10s);
  for (;;) {
    auto n = b->readSome(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value()) << n.error().text;
    if (*n == 0) break;
    got.append(buf.data(), *n);
  }
  EXPECT_TRUE(later.get());
  EXPECT_EQ(got, "early " + std::string(1 << 20, 'z'));
  // The end stays the end.
  for (int i = 0; i < 2; ++i) {
    auto n = b->readSome(buf.data(), buf.size());
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, 0u);
  }
}

TEST(Stream, TcpSocketMadeOnAnotherContextIsMovedOver) {
  // A socket left on this context would never complete an operation, so the transfer shows it was
  // moved.
  boost::asio::io_context other;  // never run
  http::tcp::acceptor acc(http::streamIo(), {boost::asio::ip::address_v4::loopback(), 0});
  http::tcp::socket client(other), server(http::streamIo());
  client.connect(acc.local_endpoint());
  acc.accept(server);
  auto a = http::tcpStream(std::move(client));
  auto b = http::tcpStream(std::move(server));
  ASSERT_TRUE(a->writeAll("hi").has_value());
  EXPECT_EQ(readExactly(*b, 2), "hi");
}

TEST(Stream, TlsBothSidesWithServerNameAndAlpn) {
  TempDir dir;
  auto cert = makeTestCert(dir.path());
  auto serverCtx = http::serverTlsContext(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(serverCtx.has_value()) << serverCtx.error().text;
  acceptHttp11((*serverCtx)->native_handle());
  auto clientCtx = std::make_shared<http::ssl::context>(http::ssl::context::tls_client);
  clientCtx->load_verify_file(cert.cert.string());
  clientCtx->set_verify_mode(http::ssl::verify_peer);

  auto [c, s] = tcpPair();
  auto deadline = std::chrono::steady_clock::now() + 10s;
  auto server = std::async(std::launch::async, [&, s = std::move(s)]() mutable {
    return http::acceptTls(std::move(s), *serverCtx, deadline);
  });
  std::string alpn;
  // Asks for the server name "localhost" and the protocol "http/1.1"; the chosen protocol is
  // written to alpn.
  auto client = http::connectTls(std::move(c), clientCtx, "localhost", "http/1.1", deadline, &alpn);
  auto accepted = server.get();
  ASSERT_TRUE(client.has_value()) << client.error().text;
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text;
  EXPECT_EQ(alpn, "http/1.1");
  EXPECT_EQ((*accepted)->transport(), http::Transport::Tls);
  checkPair(**client, **accepted);

  // A certificate that does not name the host is refused.
  auto [c2, s2] = tcpPair();
  auto server2 = std::async(std::launch::async, [&, s = std::move(s2)]() mutable {
    return http::acceptTls(std::move(s), *serverCtx, std::chrono::steady_clock::now() + 5s);
  });
  // The test certificate does not name example.org, so the handshake must fail.
  auto wrong = http::connectTls(std::move(c2), clientCtx, "example.org", "", std::chrono::steady_clock::now() + 5s);
  EXPECT_FALSE(wrong.has_value());
  // Lets the server side finish before its socket and context go out of scope.
  server2.wait();
}

TEST(Stream, TlsHandshakeHasADeadline) {
  TempDir dir;
  auto cert = makeTestCert(dir.path());
  auto ctx = http::serverTlsContext(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(ctx.has_value());
  auto [c, s] = tcpPair();  // the client never speaks
  // With the client silent, the handshake can only end at the 100 ms deadline, reported as
  // TimedOut.
  auto r = http::acceptTls(std::move(s), *ctx, std::chrono::steady_clock::now() + 100ms);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
  // A certificate file that does not exist gives an error, not a context.
  auto missing = http::serverTlsContext((dir.path() / "none.pem").string(), cert.key.string());
  EXPECT_FALSE(missing.has_value());
}

}  // namespace
