#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/http_client.h"
#include "common/http_server.h"
#include "common/reply.h"

namespace {

// A server on a loopback port whose handler echoes what it read.
class EchoServer {
 public:
  explicit EchoServer(std::chrono::milliseconds headerTimeout = std::chrono::seconds(20)) {
    auto s = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->setHeaderTimeout(headerTimeout);
    thread_ = std::thread([this] {
      server_->serve([](http::Request& req, http::Response& res) {
        if (req.path == "/ignore") {  // answers without reading the body
          res.body = "ignored";
          return;
        }
        auto body = req.readBody(1 << 20);
        res.body = req.method + " " + req.path + " q=" + req.query("q") + " body=" + body.value_or("ERR") +
                   " host=" + req.header("host") + " remote=" + req.remoteHost();
      });
    });
  }
  ~EchoServer() {
    server_->stop();
    thread_.join();
  }
  int port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Writes raw bytes in the given pieces and reads until the peer closes or n answers are seen.
std::string raw(int port, const std::vector<std::string>& pieces) {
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
  for (size_t cut : {1ul, 10ul, 30ul, req.size() - 3}) {
    SCOPED_TRACE(cut);
    std::string out = raw(s.port(), {req.substr(0, cut), req.substr(cut)});
    EXPECT_NE(out.find("POST /p/x q=a b body=hello world host=localhost remote=127.0.0.1"), std::string::npos) << out;
  }
}

TEST(HttpServer, KeepAliveAndPipelinedRequestsAfterAnUnreadBody) {
  EchoServer s;
  std::string two = "POST /ignore HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nxxxxx"
                    "GET /second HTTP/1.1\r\nHost: h\r\n\r\n";
  std::string out = raw(s.port(), {two});
  EXPECT_NE(out.find("ignored"), std::string::npos) << out;
  EXPECT_NE(out.find("GET /second q= body="), std::string::npos) << out;
}

TEST(HttpServer, AConnectionThatSendsNoHeaderInTimeIsClosed) {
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
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(250));
  close(fd);
  // A body cut short after a complete header is answered as an error, not waited for.
  std::string out = raw(s.port(), {"PUT /b HTTP/1.1\r\nHost: h\r\nContent-Length: 4\r\n\r\nab"});
  EXPECT_NE(out.find("body=ERR"), std::string::npos) << "a body cut short is an error, not a hang: " << out;
}

TEST(HttpServer, ChunkedBodiesAndExpectContinue) {
  EchoServer s;
  std::string out = raw(s.port(), {"PUT /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"});
  EXPECT_NE(out.find("body=abcde"), std::string::npos) << out;
  out = raw(s.port(), {"PUT /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n", "ok"});
  EXPECT_EQ(out.rfind("HTTP/1.1 100 Continue\r\n\r\n", 0), 0u) << out;
  EXPECT_NE(out.find("body=ok"), std::string::npos) << out;
}

TEST(HttpServer, ManyRequestsInFlightAtOnce) {
  EchoServer s;
  std::vector<std::thread> clients;
  std::atomic<int> good{0};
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

}  // namespace
