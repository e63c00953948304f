/*
 * Tests dial over loopback: a plain connection with keep-alive and a chosen transport, a refused
 * port, TLS name checks against a test certificate, and handshakes that never finish and end by
 * cancel or by timeout.
 */
#include "common/dial.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include <boost/asio/ssl.hpp>

#include "common/stream_asio.h"
#include "common/tls.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

using namespace std::chrono_literals;

namespace {

// A loopback listener whose accepted sockets a test takes one by one.
struct Listener {
  // Port 0 lets the system pick a free port, which port() reads back.
  http::tcp::acceptor acc{http::streamIo(), {boost::asio::ip::address_v4::loopback(), 0}};
  std::string port() const { return std::to_string(acc.local_endpoint().port()); }
  // Accepts on another thread, so the test can dial meanwhile and take the socket afterwards.
  std::future<http::tcp::socket> acceptOne() {
    return std::async(std::launch::async, [this] {
      http::tcp::socket s(http::streamIo());
      acc.accept(s);
      return s;
    });
  }
};

std::string readSome(http::Stream& s) {
  char buf[64];
  auto n = s.readSome(buf, sizeof buf);
  // Returns "ERR" on a failed read, so a comparison shows the failure.
  return n ? std::string(buf, *n) : "ERR";
}

TEST(Dial, PlainConnectionsAndWhatTheyCallThemselves) {
  Listener l;
  auto accepted = l.acceptOne();
  http::DialOptions o;
  o.keepAliveSeconds = 30;
  o.transport = http::Transport::Tunnel;
  auto s = http::dial("127.0.0.1", l.port(), o);
  ASSERT_TRUE(s) << s.error().text;
  auto peer = http::tcpStream(accepted.get());
  // The transport option only sets what the stream reports; the connection itself is plain TCP.
  EXPECT_EQ((*s)->transport(), http::Transport::Tunnel);
  EXPECT_EQ((*s)->remote(), "127.0.0.1:" + l.port());
  ASSERT_TRUE((*s)->writeAll("hi"));
  EXPECT_EQ(readSome(*peer), "hi");

  auto refused = http::dial("127.0.0.1", "1", {});  // nothing listens on port 1
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused) << refused.error().text;
}

TEST(Dial, TlsChecksTheNameOrAddressAndOffersTheProtocol) {
  TempDir dir;
  auto cert = makeTestCert(dir.path());
  auto serverCtx = http::serverTlsContext(cert.cert.string(), cert.key.string());
  ASSERT_TRUE(serverCtx);
  acceptHttp11((*serverCtx)->native_handle());
  auto clientCtx = http::clientTlsContext(true, cert.cert.string());
  ASSERT_TRUE(clientCtx) << clientCtx.error().text;
  Listener l;
  struct Case {
    std::string host, serverName;
    bool ok;
  };
  // By IP, the certificate must match the address; a serverName it does not cover must fail even
  // though the host alone would pass.
  for (const Case& c : {Case{"localhost", "", true}, Case{"127.0.0.1", "", true},
                        Case{"127.0.0.1", "example.org", false}}) {
    SCOPED_TRACE(c.host + " " + c.serverName);
    auto accepted = std::async(std::launch::async, [&] {
      http::tcp::socket s(http::streamIo());
      l.acc.accept(s);
      return http::acceptTls(std::move(s), *serverCtx, std::chrono::steady_clock::now() + 10s);
    });
    http::DialOptions o;
    o.tls = *clientCtx;
    o.alpn = "h2,http/1.1";
    o.serverName = c.serverName;
    auto s = http::dial(c.host, l.port(), o);
    auto peer = accepted.get();
    // On failure, the server side's handshake result has still been collected by get() before the
    // next case.
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().text);
    if (!s) continue;
    ASSERT_TRUE(peer) << peer.error().text;
    EXPECT_EQ((*s)->transport(), http::Transport::Tls);
    ASSERT_TRUE((*peer)->writeAll("sealed"));
    EXPECT_EQ(readSome(**s), "sealed");
  }
}

TEST(Dial, AHandshakeThatNeverEndsIsCancelledOrTimesOut) {
  auto clientCtx = http::clientTlsContext(false);
  ASSERT_TRUE(clientCtx);
  Listener l;
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel);
    auto accepted = l.acceptOne();  // accepts and never speaks
    std::atomic<bool> stop{false};
    http::DialOptions o;
    o.tls = *clientCtx;
    // With cancel set, the 60 s timeout lies far beyond the 100 ms cancel, so only Cancelled can
    // end the dial; otherwise 200 ms times out.
    o.timeout = cancel ? 60s : 200ms;
    o.cancelled = [&] { return stop.load(); };
    std::thread canceller;
    if (cancel) canceller = std::thread([&] {
      std::this_thread::sleep_for(100ms);
      stop = true;
    });
    auto s = http::dial("127.0.0.1", l.port(), o);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind, cancel ? ErrorKind::Cancelled : ErrorKind::TimedOut) << s.error().text;
    // Collects this round's accepted socket before the next round accepts again.
    accepted.get();
  }
}

}  // namespace
