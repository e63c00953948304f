/*
 * Tests the connection loop and the Server by driving them with raw bytes over loopback sockets,
 * with the HTTP client, with a TLS client and over in-memory pipes. EchoServer starts a loopback
 * server on a port the system picks, runs serve() on its own thread with a handler whose path
 * picks a behaviour, and stops and joins that thread when destroyed. raw and connectTo open plain
 * sockets, so a test controls exactly which bytes arrive and when. The memory-pipe tests call
 * serveConnection directly with their own ConnectionOptions and no Server.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <thread>

#include <boost/asio/ssl.hpp>

#include "common/stream_asio.h"
#include "common/tls.h"
#include "common/http_client.h"
#include "common/http_server.h"
#include "common/memory_http.h"
#include "common/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_cert.h"

namespace {

// Counted by the EchoServer handler on entering /slow and /big, so a test can wait until a handler
// has started. They are globals shared by every EchoServer, so the test that waits on slowEntered
// resets it first, and bigEntered has a single user.
std::atomic<int> slowEntered{0}, bigEntered{0};

// A server on a loopback port whose handler echoes what it read.
class EchoServer {
 public:
  // Settings from setUp are applied before the serving thread starts, since the header asks that
  // settings be made before serve().
  explicit EchoServer(std::chrono::milliseconds headerTimeout = std::chrono::seconds(20),
                      std::function<void(http::Server&)> setUp = {}) {
    auto s = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->setHeaderTimeout(headerTimeout);
    if (setUp) setUp(*server_);
    // The thread captures this and uses server_, which is already set; the destructor stops the
    // server before joining, so the thread always has a server to stop.
    thread_ = std::thread([this] {
      server_->serve([](http::Request& req, http::Response& res) {
        // Asks for up to 1 MiB, so the thread stays inside readBody until the body ends, fails or
        // passes the idle deadline.
        if (req.path == "/slow") {  // holds the connection while it reads a body that never comes
          ++slowEntered;
          (void)req.readBody(1 << 20);
          return;
        }
        // Leaves the declared body unread, so the loop must drop it, or close with a linger,
        // before it can go on.
        if (req.path == "/ignore") {  // answers without reading the body
          res.body = "ignored";
          return;
        }
        // 16 MiB, i.e. 16 << 20 bytes.
        if (req.path == "/big") {  // more than any socket buffers hold
          ++bigEntered;
          res.body.assign(16 << 20, 'b');
          return;
        }
        // Echoes everything a test checks on one line; a failed body read shows as body=ERR and a
        // TLS connection adds " tls".
        auto body = req.readBody(1 << 20);
        res.body = req.method + " " + req.path + " q=" + req.query("q") + " body=" + body.value_or("ERR") +
                   " host=" + req.header("host") + " remote=" + req.remoteHost() +
                   (req.transport == http::Transport::Tls ? " tls" : "");
      });
    });
  }
  // stop() makes serve() return, so join() does not hang.
  ~EchoServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Writes raw bytes in the given pieces and reads until the peer closes or n answers are seen.
std::string raw(int port, const std::vector<std::string>& pieces) {
  // The 5 ms sleep between pieces makes each piece likely to reach the server in a separate read,
  // which is what tests split parsing.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  for (const auto& p : pieces) {
    EXPECT_EQ(write(fd, p.data(), p.size()), static_cast<ssize_t>(p.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Half-closing tells the server no more requests come, so it closes after its last answer and
  // the read loop below ends; without it the read would wait out the keep-alive idle time.
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

TEST(HttpServer, BodiesSplitAnywhereArriveWhole) {
  EchoServer s;
  std::string req = "POST /p/x?q=a%20b HTTP/1.1\r\nHost: localhost\r\nContent-Length: 11\r\n\r\nhello world";
  // Cut 1 splits "P|OST", 10 falls right after "?" before the query, 30 lands inside "Ho|st", and
  // size - 3 leaves the last body bytes "rld" for the second write.
  for (size_t cut : {1ul, 10ul, 30ul, req.size() - 3}) {
    SCOPED_TRACE(cut);
    std::string out = raw(s.port(), {req.substr(0, cut), req.substr(cut)});
    // The query's %20 is decoded to a space, and the path is reported without its query.
    EXPECT_NE(out.find("POST /p/x q=a b body=hello world host=localhost remote=127.0.0.1"), std::string::npos) << out;
  }
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsAfterAnUnreadBody) {
  EchoServer s;
  // Both requests go in one write; the second answer proves the loop dropped exactly the 5 unread
  // body bytes and parsed the GET that follows them.
  std::string two = "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nxxxxx"
                    "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string out = raw(s.port(), {two});
  EXPECT_NE(out.find("ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /second q= body="), std::string::npos) << out;
}

TEST(HttpServer, AConnectionThatSendsNoHeaderInTimeIsClosed) {
  // A 300 ms header timeout keeps the test short.
  EchoServer s(std::chrono::milliseconds(300));
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(fd, "GET / HT", 8), 8);  // half a request line, then nothing
  auto t0 = std::chrono::steady_clock::now();
  char c;
  EXPECT_EQ(read(fd, &c, 1), 0) << "the server hangs up";
  // 250 ms, just under the 300 ms timeout, shows the close came from the deadline and not from the
  // half request line.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  close(fd);
  // A body cut short after a complete header is answered as an error, not waited for.
  std::string out = raw(s.port(), {"PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"});
  // Content-Length says 4 but only "ab" comes before raw half-closes, so readBody fails and the
  // echo writes ERR.
  EXPECT_NE(out.find("body=ERR"), std::string::npos) << "a body cut short is an error, not a hang: " << out;
}

TEST(HttpServer, ChunkedBodiesAndExpectContinue) {
  EchoServer s;
  // Chunks of 3 and 2 bytes, ended by the zero-size chunk, join to "abcde".
  std::string out = raw(s.port(), {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"});
  EXPECT_NE(out.find("body=abcde"), std::string::npos) << out;
  out = raw(s.port(), {"PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"});
  // rfind at position 0 checks that the interim 100 Continue is the very first output, ahead of
  // the final answer.
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("body=ok"), std::string::npos) << out;
}

TEST(HttpServer, ManyRequestsInFlightAtOnce) {
  EchoServer s;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
  // Each body has a different length, 100000 + i, so an answer sent to the wrong client fails its
  // find.
  for (int i = 0; i < 32; ++i)
    clients.emplace_back([&, i] {
      http::ClientRequest q;
      q.method = "POST";
      q.url = "http://127.0.0.1:" + std::to_string(s.port()) + "/n";
      q.body = std::string(100000 + i, 'z');
      auto r = http::fetch(q);
      if (r && r->status == 200 && r->body.find("body=" + q.body) != std::string::npos) ++good;
    });
  for (auto& c : clients) c.join();
  EXPECT_EQ(good, 32);
}

// Returns the connected socket; the caller closes it.
int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

// Waits until the server counts n connections (it learns of a new one a moment after connect).
void waitForConnections(http::Server& s, size_t n) {
  // Polls at most 2000 times 1 ms, about two seconds.
  for (int i = 0; i < 2000 && s.connections() != n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(s.connections(), n);
}

TEST(HttpServer, OverTheBoundIdleConnectionsMakeRoomAndBusyOnesAre503) {
  EchoServer s(std::chrono::seconds(20), [](http::Server& srv) { srv.setMaxConnections(2); });
  // Both sockets send nothing, so both count as waiting for a header, and idle1 has waited
  // longest.
  int idle1 = connectTo(s.port());
  waitForConnections(s.server(), 1);
  int idle2 = connectTo(s.port());
  waitForConnections(s.server(), 2);
  // A request still gets through: the connection that waited longest for a header is closed.
  std::string out = raw(s.port(), {"GET /hello HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n"});
  EXPECT_NE(out.find("GET /hello"), std::string::npos) << out;
  char c;
  // A read of 0 is end of stream: the server closed idle1 to make room for the third connection.
  EXPECT_EQ(read(idle1, &c, 1), 0) << "the oldest idle connection was closed";
  close(idle1);
  close(idle2);
  // Starts the second half from an empty server so the bound of 2 is met only by the busy
  // connections.
  waitForConnections(s.server(), 0);

  // Two connections busy with bodies: the third is answered 503 at once, not left hanging.
  slowEntered = 0;
  int busy1 = connectTo(s.port()), busy2 = connectTo(s.port());
  for (int fd : {busy1, busy2}) {
    // Declares 100 body bytes but sends 2, so /slow sits in readBody and neither connection waits
    // for a header that could be closed to make room.
    std::string head = "PUT /slow HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\nab";
    ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  }
  // Waits up to five seconds until both handlers are inside readBody.
  for (int i = 0; i < 5000 && slowEntered < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(slowEntered, 2);
  out = raw(s.port(), {"GET /third HTTP/1.1\r\nHost: h\r\n\r\n"});
  EXPECT_EQ(out.rfind("HTTP/1.1 503 Service Unavailable\r\n", 0), 0u) << out;
  // Closing the busy sockets ends their stalled body reads.
  close(busy1);
  close(busy2);
}

TEST(HttpServer, AnAnswerGivenBeforeTheBodyIsReadReachesAPeerStillSending) {
  // Closed with body bytes unread, the connection would be reset under the peer, which is still
  // writing and may never read the answer it was given.
  EchoServer s;
  // 32 MiB, which is more than the socket buffers take without the server reading.
  const size_t size = 32 << 20;
  // Two headers under which the loop must handle an unread body: one asks to close after the
  // answer, one expects 100-continue for a body the handler never asks for.
  for (const char* extra : {"Connection: close\r\n", "Expect: 100-continue\r\n"}) {
    SCOPED_TRACE(extra);
    int fd = connectTo(s.port());
    std::string head = "PUT /ignore HTTP/1.1\r\nHost: h\r\n" + std::string(extra) +
                       "Content-Length: " + std::to_string(size) + "\r\n\r\n";
    // MSG_NOSIGNAL turns a reset into an error return instead of a SIGPIPE that would end the test
    // process.
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    std::string piece(1 << 16, 'x');
    size_t sent = 0;
    // A send that returns 0 or less stops the loop and leaves sent short of size.
    while (sent < size) {
      ssize_t w = send(fd, piece.data(), piece.size(), MSG_NOSIGNAL);
      if (w <= 0) break;
      sent += static_cast<size_t>(w);
    }
    EXPECT_EQ(sent, size) << "the rest of the body is taken, not refused with a reset";
    shutdown(fd, SHUT_WR);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    // n is 0 only at an orderly end of stream; a reset would make read return -1 with errno set.
    EXPECT_EQ(n, 0) << "the connection ends cleanly: " << std::strerror(errno);
    EXPECT_NE(out.find("\r\n\r\nignored"), std::string::npos) << out;
    close(fd);
  }
}

TEST(HttpServer, AClientThatNeverReadsItsAnswerIsCutOffAfterTheWriteTimeout) {
  EchoServer s(std::chrono::seconds(20), [](http::Server& srv) { srv.setWriteTimeout(std::chrono::milliseconds(200)); });
  // A small receive buffer of fixed size, so the answer cannot all wait in the system's buffers.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Set before connect so the small buffer limits the connection from its start; either way it
  // holds far less than the 16 MiB answer.
  int small = 64 * 1024;
  ASSERT_EQ(setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(s.port()));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::string req = "GET /big HTTP/1.1\r\nHost: h\r\n\r\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  // The answer is far more than the socket buffers hold and nothing is read: the server gives up
  // on the connection and lets its thread go.
  for (int i = 0; i < 30000 && bigEntered == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(bigEntered, 1);
  // The count falls to 0 once the stalled write passes its 200 ms deadline and the connection is
  // dropped.
  for (int i = 0; i < 30000 && s.server().connections() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(s.server().connections(), 0u);
  size_t got = 0;
  char buf[65536];
  // Nothing was read before, so only what the socket buffers held can arrive now.
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) got += static_cast<size_t>(n);
  EXPECT_LT(got, size_t{16 << 20}) << "the answer was cut short";
  close(fd);

  // The same on any stream: an in-memory peer that never reads.
  auto [client, server] = http::memoryPipe("server", "peer");
  http::ConnectionOptions o;
  o.writeTimeout = std::chrono::milliseconds(100);
  std::thread serving([&] {
    // The stream is passed by reference, so this is the overload that does not own it.
    http::serveConnection(*server, [](http::Request&, http::Response& res) { res.body.assign(4 << 20, 'm'); }, o);
  });
  ASSERT_TRUE(client->writeAll("GET /m HTTP/1.1\r\nHost: h\r\n\r\n").has_value());
  // Joined before the client reads anything, so the join returning shows the write timeout ended
  // the loop.
  serving.join();  // returns: the connection loop did not wait for the peer forever
  size_t seen = 0;
  for (;;) {
    auto n = client->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    seen += *n;
  }
  EXPECT_LT(seen, size_t{4 << 20});
}

TEST(HttpServer, ABodyThatStopsComingIsCutAfterTheIdleDeadline) {
  auto [client, server] = http::memoryPipe("server", "phone");
  std::optional<Error> seen;
  http::ConnectionOptions o;
  // After 100 ms with no body byte, readBody fails.
  o.bodyIdleTimeout = std::chrono::milliseconds(100);
  std::thread serving([&] {
    http::serveConnection(*server, [&](http::Request& req, http::Response& res) {
      auto body = req.readBody(1000);
      if (!body) seen = body.error();
      res.status = 400;
    }, o);
  });
  // Sends 3 of 10 body bytes and never closes, so only the idle deadline can end the read.
  ASSERT_TRUE(client->writeAll("PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc").has_value());
  std::string out;
  char buf[1024];
  for (;;) {
    auto n = client->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  serving.join();
  ASSERT_TRUE(seen.has_value());
  // The handler's failed readBody reports the deadline as TimedOut.
  EXPECT_EQ(seen->kind, ErrorKind::TimedOut);
  EXPECT_EQ(out.rfind("HTTP/1.1 400", 0), 0u) << out;
  // The loop closes after this answer, which is also what lets the read loop above finish.
  EXPECT_NE(out.find("Connection: close"), std::string::npos) << "and the connection is closed after: " << out;
}

TEST(MemoryHttp, RawBytesThroughTheConnectionLoop) {
  std::vector<std::string> seen;
  auto handler = [&](http::Request& req, http::Response& res) {
    auto body = req.readBody(1 << 20);
    seen.push_back(req.method + " " + req.path + " " + req.remote + " " +
                   (req.transport == http::Transport::Memory ? "memory" : "other"));
    if (req.path == "/throw") throw std::runtime_error("boom");
    res.setHeader("X-Len", std::to_string(body ? body->size() : 0));
    res.body = body.value_or("ERR");
  };
  // Five pipelined requests; /throw gets 500 and ends the connection, so /never is never served
  // and four answers come back.
  auto out = http::serveBytes(handler,
                              "POST /a HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc"
                              "HEAD /b HTTP/1.1\r\nHost: h\r\n\r\n"
                              "PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
                              "2\r\nde\r\n0\r\n\r\n"
                              "GET /throw HTTP/1.1\r\nHost: h\r\n\r\n"
                              "GET /never HTTP/1.1\r\nHost: h\r\n\r\n",
                              "relay peer");
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->size(), 4u) << "a handler that throws ends the connection";
  EXPECT_EQ((*out)[0].body, "abc");
  EXPECT_EQ((*out)[0].header("X-Len"), "3");
  EXPECT_EQ((*out)[1].body, "");
  EXPECT_EQ((*out)[2].body, "de");
  EXPECT_EQ((*out)[3].status, 500);
  EXPECT_EQ(seen[0], "POST /a relay peer memory");

  // A request built in memory and handed straight to the handler by serveRecord, with no stream.
  http::MemoryRequest rec("GET", "/x%20y?q=1", "");
  EXPECT_EQ(rec.transport, http::Transport::Memory);
  auto res = http::serveRecord(handler, rec);
  // Two spaces because the request has no remote; the path's %20 is decoded.
  EXPECT_EQ(seen.back(), "GET /x y  memory");
  EXPECT_EQ(res.status, 200);
}

TEST(HttpServer, ServesTlsWhenGivenACertificate) {
  TempDir dir;
  auto cert = makeTestCert(dir.path());
  EchoServer s(std::chrono::seconds(20), [&](http::Server& srv) {
    ASSERT_TRUE(srv.useTls(cert.cert.string(), cert.key.string()).has_value());
  });
  // The client trusts only the test certificate and verifies the peer, so the handshake works only
  // if the server presents that certificate.
  auto ctx = std::make_shared<http::ssl::context>(http::ssl::context::tls_client);
  ctx->load_verify_file(cert.cert.string());
  ctx->set_verify_mode(http::ssl::verify_peer);
  http::tcp::socket sock(http::streamIo());
  sock.connect({boost::asio::ip::address_v4::loopback(), static_cast<unsigned short>(s.port())});
  auto stream = http::connectTls(std::move(sock), ctx, "localhost", "", std::chrono::steady_clock::now() + std::chrono::seconds(10));
  ASSERT_TRUE(stream.has_value()) << stream.error().text;
  ASSERT_TRUE((*stream)->writeAll("POST /t HTTP/1.1\r\nHost: localhost\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi").has_value());
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*stream)->readSome(buf, sizeof buf);
    if (!n || *n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_NE(out.find("POST /t q= body=hi host=localhost remote=127.0.0.1 tls"), std::string::npos) << out;
  // A fresh server, so the running one's TLS setting is left alone while a missing certificate
  // file is shown to fail.
  auto other = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE((*other)->useTls((dir.path() / "missing.pem").string(), cert.key.string()).has_value());
}

// Reads from a stream until it holds n bytes or ends.
std::string readUpTo(http::Stream& s, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    // Asks for at most n - out.size() bytes, so no byte past n is taken from the stream; the
    // upgrade hook relies on this to read exactly six.
    auto got = s.readSome(buf, std::min(sizeof buf, n - out.size()));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

TEST(HttpServer, AHandlerTakesTheConnectionOverAfterAnswering101) {
  auto [client, server] = http::memoryPipe("server", "peer");
  std::string handedFirst;
  // The stream is moved into the thread, so the owning overload is used and a 101 with upgrade may
  // hand the stream over.
  std::thread serving([&, s = std::move(server)]() mutable {
    http::serveConnection(std::move(s), [&](http::Request& req, http::Response& res) {
      // /plain carries no Upgrade header and gets this 400, which is why the output starts with
      // it.
      if (req.header("Upgrade") != "echo") return http::sendText(res, 400, "no");
      res.status = 101;
      res.headers = {{"Upgrade", "echo"}, {"Connection", "Upgrade"}};
      res.upgrade = [&](std::unique_ptr<http::Stream> taken) {
        EXPECT_EQ(taken->remote(), "peer");
        handedFirst = readUpTo(*taken, 6);  // sent with the request, so read with its header
        (void)taken->writeAll("got " + handedFirst);
        // Closing ends the client's readUpTo, which otherwise would wait for its 1 MiB.
        taken->close();
      };
    });
  });
  // An ordinary request first: the connection goes on to the upgrade after it.
  ASSERT_TRUE(client->writeAll("GET /plain HTTP/1.1\r\nHost: x\r\n\r\n"
                               "GET /up HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\nhello!"));
  std::string all = readUpTo(*client, 1 << 20);  // until the hook closes the connection
  serving.join();
  EXPECT_EQ(handedFirst, "hello!");
  size_t up = all.find("HTTP/1.1 101 Switching Protocols\r\nUpgrade: echo\r\nConnection: Upgrade\r\n\r\n");
  ASSERT_NE(up, std::string::npos) << all;
  EXPECT_TRUE(all.starts_with("HTTP/1.1 400")) << all;
  // Searched only from the 101 on, so the 400's own Content-Length does not count.
  EXPECT_EQ(all.substr(up).find("Content-Length"), std::string::npos) << "a 101 has no body";
  // The hook's reply follows the 101 header directly, with nothing between them.
  EXPECT_TRUE(all.ends_with("\r\n\r\ngot hello!")) << all;
}

TEST(HttpServer, ALoopThatDoesNotOwnItsStreamRefusesToHandItOver) {
  auto [client, server] = http::memoryPipe();
  bool called = false;
  std::thread serving([&] {
    http::serveConnection(*server, [&](http::Request&, http::Response& res) {
      res.status = 101;
      res.upgrade = [&](std::unique_ptr<http::Stream>) { called = true; };
    });
  });
  ASSERT_TRUE(client->writeAll("GET / HTTP/1.1\r\nHost: x\r\nUpgrade: echo\r\n\r\n"));
  std::string answer = readUpTo(*client, 1 << 16);
  serving.join();
  // The hook is never run when the loop cannot hand over its stream.
  EXPECT_FALSE(called);
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 500")) << answer;
}

}  // namespace
