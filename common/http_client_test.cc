/*
 * Tests the HTTP client against real loopback servers (TestServer, RawServer, TlsServer) and
 * in-memory pipes (PipeServer, memoryPipe). RawServer hands each accepted socket to a test
 * function, which can script answers byte by byte, stall, or hang up. The tests cover connection
 * reuse and the per-host bound, replacing an idle connection the server closed, file and reader
 * bodies, time limits, cancellation, error kinds, upgrades that keep bytes coming behind the
 * answer, TLS checks and URL parsing.
 */
#include "common/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <cstring>
#include <cstdio>
#include <functional>
#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "common/http_server.h"

namespace {

using namespace std::chrono_literals;

// A real server on a loopback port; the handler runs on the server's connection threads.
class TestServer {
 public:
  // Port 0 lets the system pick a free port. headerTimeout sets how long the server waits for a
  // request's header, so an idle kept-alive connection is closed after that time.
  explicit TestServer(http::Handler h, std::chrono::milliseconds headerTimeout = 20s) {
    auto s = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
    EXPECT_TRUE(s.has_value());
    server_ = std::move(*s);
    server_->setHeaderTimeout(headerTimeout);
    thread_ = std::thread([this, h = std::move(h)] { server_->serve(h); });
  }
  ~TestServer() {
    // stop() must come first, or the join would wait forever on serve.
    server_->stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(server_->port()) + path; }
  size_t connections() const { return server_->connections(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A listener that hands each accepted socket to a function of the test, one thread per socket.
class RawServer {
 public:
  // The listener is bound to loopback on port 0, and getsockname reads back the port the system
  // chose.
  explicit RawServer(std::function<void(int fd)> onConn) : onConn_(std::move(onConn)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        int c = accept(fd_, nullptr, nullptr);
        // shutdown on the listening socket in the destructor makes accept return. A connection
        // accepted after stop_ is set is closed and never served.
        if (c < 0 || stop_) {
          if (c >= 0) close(c);
          return;
        }
        std::lock_guard lock(mu_);
        // Each socket is closed once the test's function returns, which the client sees as the end
        // of the connection.
        conns_.emplace_back([this, c] {
          onConn_(c);
          close(c);
        });
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    // The accept thread is joined before the connection threads, so no thread is added to conns_
    // while they are being joined.
    shutdown(fd_, SHUT_RDWR);
    thread_.join();
    close(fd_);
    std::lock_guard lock(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  std::function<void(int)> onConn_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
};

// Reads one byte at a time so it never consumes bytes past the blank line that ends the header.
std::string readHeader(int fd) {
  std::string in;
  char c;
  while (in.find("\r\n\r\n") == std::string::npos && read(fd, &c, 1) == 1) in.push_back(c);
  return in;
}

bool writeText(int fd, std::string_view s) {
  // MSG_NOSIGNAL turns a write to a peer that hung up into a failed send instead of SIGPIPE.
  return send(fd, s.data(), s.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(s.size());
}

TEST(HttpClient, KeepsConnectionsAliveAndBoundsThemPerHost) {
  std::latch inside(2);
  std::mutex mu;
  std::set<std::string> remotes;
  TestServer s([&](http::Request& req, http::Response& res) {
    {
      std::lock_guard lock(mu);
      remotes.insert(req.remote);
    }
    // The latch of two releases only when both requests are inside the handler at once, which
    // requires two connections.
    if (req.path == "/together") inside.arrive_and_wait();  // two requests at once, on two connections
    res.body = req.remote;
  });
  // Two connections per host. Sequential requests reuse one connection, so both answers echo the
  // same remote address.
  auto client = http::makeHttpClient({.connectionsPerHost = 2});
  http::ClientRequest q;
  q.url = s.url("/one");
  auto a = client->send(q);
  auto b = client->send(q);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->body, b->body) << "the second request reuses the first one's connection";

  // Two requests held by the server at once take both connections; four more wait for them.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  auto start = [&](const char* path) {
    ts.emplace_back([&, path] {
      http::ClientRequest r;
      r.url = s.url(path);
      auto res = client->send(r);
      if (res && res->status == 200) ++ok;
    });
  };
  start("/together");
  start("/together");
  for (int i = 0; i < 4; ++i) start("/more");
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 6);
  // The two sequential requests and the six concurrent ones see only two remotes in all, so the
  // four "/more" requests waited in acquire for a pooled connection.
  EXPECT_EQ(remotes.size(), 2u) << "never more than two connections to one host";
}

TEST(HttpClient, AConnectionTheServerClosedWhileIdleIsReplaced) {
  // With a 50 ms header timeout, the server closes the kept-alive connection soon after the first
  // answer.
  TestServer s([](http::Request&, http::Response& res) { res.body = "ok"; }, 50ms);
  auto client = http::makeHttpClient();
  http::ClientRequest q;
  q.method = "POST";
  q.url = s.url("/x");
  q.body = "data";
  ASSERT_TRUE(client->send(q));
  // The server hangs up the idle connection.
  for (int i = 0; i < 10000 && s.connections() != 0; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(s.connections(), 0u);
  // The pooled connection is reused, fails with Closed before any answer byte, and is retried once
  // on a new connection. The POST body goes out again on the retry.
  auto r = client->send(q);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "ok");
}

TEST(HttpClient, FileBodiesAreSentFromTheirSlice) {
  char path[] = "/tmp/pelorin-client-XXXXXX";
  int tmp = mkstemp(path);
  ASSERT_GE(tmp, 0);
  close(tmp);
  // A 3 MiB file (3145728 bytes) of varying bytes, so a slice sent from the wrong offset would not
  // match.
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 7919) >> 5);
  {
    auto f = File::open(path, File::Mode::ReadWriteTruncate);
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->pwriteAll(content.data(), content.size(), 0));
  }
  TestServer s([](http::Request& req, http::Response& res) {
    auto body = req.readBody(8 << 20);
    res.body = body ? *body : "ERR";
    res.setHeader("X-Length", req.header("content-length"));
  });
  auto f = File::open(path, File::Mode::Read);
  ASSERT_TRUE(f);
  std::shared_ptr<File> file = std::move(*f);
  auto client = http::makeHttpClient();
  struct Case {
    int64_t offset, length;
  };
  // The cases are an empty slice (a PUT, so "Content-Length: 0" still goes out), a slice of
  // 2500000 bytes sent in several 256 KiB pieces, and the last ten bytes of the file.
  for (Case c : {Case{0, 0}, Case{1000, 2500000}, Case{(3 << 20) - 10, 10}}) {
    SCOPED_TRACE(c.offset);
    http::ClientRequest q;
    q.method = "PUT";
    q.url = s.url("/file");
    q.bodyFile = http::ClientRequest::FileBody{file, c.offset, c.length};
    auto r = client->send(q);
    ASSERT_TRUE(r) << r.error().text;
    EXPECT_EQ(r->header("X-Length"), std::to_string(c.length));
    EXPECT_TRUE(r->body == content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length)));
  }
  // A file shorter than its slice fails rather than sending a short body.
  http::ClientRequest q;
  q.method = "PUT";
  q.url = s.url("/file");
  // The slice starts at the end of the file, so the first pread returns 0 and the send fails with
  // "it ended early".
  q.bodyFile = http::ClientRequest::FileBody{file, 3 << 20, 5};
  EXPECT_FALSE(client->send(q));
  unlink(path);
}

TEST(HttpClient, TimeLimitsPerReadAndPerRequest) {
  // Answers with a body that comes a byte at a time every 30 ms, or stops after three bytes. The
  // read limit is far above the gap between bytes, so a busy machine cannot make it look stalled.
  RawServer s([](int fd) {
    std::string head = readHeader(fd);
    bool stall = head.find("/stall") != std::string::npos;
    writeText(fd, "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n");
    for (int i = 0; i < 8; ++i) {
      if (stall && i == 3) {
        char c;
        (void)read(fd, &c, 1);  // until the client hangs up
        return;
      }
      if (!writeText(fd, "x")) return;
      std::this_thread::sleep_for(30ms);
    }
  });
  auto client = http::makeHttpClient();
  struct Case {
    const char* path;
    std::chrono::milliseconds timeout, readTimeout;
    bool ok;
  };
  // "/slow" with a 5 s total and a 1 s read limit finishes in about 240 ms. "/stall" fails after 1
  // s without a byte. "/slow" with only 100 ms in all fails on the whole-request deadline halfway
  // through the body.
  for (Case c : {Case{"/slow", 5s, 1s, true}, Case{"/stall", 5s, 1s, false}, Case{"/slow", 100ms, 0ms, false}}) {
    SCOPED_TRACE(std::string(c.path) + " " + std::to_string(c.timeout.count()));
    http::ClientRequest q;
    q.url = s.url(c.path);
    q.timeout = c.timeout;
    q.readTimeout = c.readTimeout;
    auto t0 = std::chrono::steady_clock::now();
    auto r = client->send(q);
    EXPECT_EQ(r.has_value(), c.ok);
    if (r) {
      EXPECT_EQ(r->body, "xxxxxxxx");
    } else {
      EXPECT_EQ(r.error().kind, ErrorKind::TimedOut) << r.error().text;
      // Each failure must come from its own limit, well before the 5 s deadline.
      EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
    }
  }
}

TEST(HttpClient, TimesOutOnASilentPeer) {
  RawServer s([](int fd) {
    char buf[256];
    while (read(fd, buf, sizeof buf) > 0) {  // never answers
    }
  });
  http::ClientRequest q;
  q.url = s.url("/local/status");
  q.timeout = 200ms;
  // fetch with a 200 ms timeout: the request is sent, the peer never answers, and the deadline
  // ends the read as TimedOut.
  auto r = http::fetch(q);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, ErrorKind::TimedOut);
}

TEST(HttpClient, CancelledWhileInFlightOrWaitingForAConnection) {
  std::latch release(1);
  std::atomic<int> arrived{0};
  TestServer s([&](http::Request&, http::Response& res) {
    ++arrived;
    release.wait();
    res.body = "late";
  });
  // With one connection per host, the second request must wait in acquire while the first holds
  // the connection in the handler.
  auto client = http::makeHttpClient({.connectionsPerHost = 1});
  auto first = std::make_shared<http::CancelToken>();
  auto second = std::make_shared<http::CancelToken>();
  Result<http::ClientResponse> r1, r2;
  std::thread t1([&] {
    http::ClientRequest q;
    q.url = s.url("/a");
    q.cancel = first;
    r1 = client->send(q);
  });
  while (arrived == 0) std::this_thread::sleep_for(5ms);
  std::thread t2([&] {
    http::ClientRequest q;
    q.url = s.url("/b");
    q.cancel = second;
    r2 = client->send(q);  // waits: the only connection is busy
  });
  std::this_thread::sleep_for(50ms);
  // The waiting request notices the cancel within acquire's 20 ms polling interval.
  second->cancel();
  t2.join();
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().kind, ErrorKind::Cancelled);
  EXPECT_EQ(arrived, 1) << "the waiting request never went out";
  // Cancelling an in-flight request closes its stream, which ends the blocked read. The failure is
  // reported as Cancelled, not Closed.
  first->cancel();
  t1.join();
  ASSERT_FALSE(r1);
  EXPECT_EQ(r1.error().kind, ErrorKind::Cancelled);
  // Releases the handler still holding the first request, so the server can answer the next
  // request at once.
  release.count_down();
  // The cancelled connection is not reused; the next request gets a fresh one.
  http::ClientRequest q;
  q.url = s.url("/c");
  // The cancelled connection was closed and its slot freed, so this request dials a new
  // connection.
  auto r3 = client->send(q);
  ASSERT_TRUE(r3) << r3.error().text;
  EXPECT_EQ(r3->body, "late");
}

TEST(HttpClient, ErrorsCarryTheirKind) {
  // A server whose connection function returns at once, so each accepted socket is closed without
  // an answer.
  RawServer closed([](int) {});
  int port = closed.port();
  auto client = http::makeHttpClient();
  http::ClientRequest q;
  q.url = "http://127.0.0.1:1/";  // nothing listens on port 1
  auto r = client->send(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Refused) << r.error().text;
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/";  // hangs up without an answer
  // This is a fresh connection, not a reused one, so the Closed failure is not retried.
  r = client->send(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Closed) << r.error().text;
  q.url = "ftp://x/";
  EXPECT_EQ(client->send(q).error().kind, ErrorKind::Invalid);
  q.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  // A CR LF in a header value fails as Invalid before any connection is made.
  q.headers = {{"X-Evil", "a\r\nInjected: yes"}};
  EXPECT_EQ(client->send(q).error().kind, ErrorKind::Invalid);
}

TEST(HttpClient, UpgradeHandsOverTheConnection) {
  RawServer s([](int fd) {
    std::string head = readHeader(fd);
    if (head.find("Upgrade: pelorin-test") == std::string::npos) {
      writeText(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\n\r\nno");
      return;
    }
    // The first bytes of the stream come in the same packet as the answer.
    writeText(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: pelorin-test\r\nConnection: Upgrade\r\n\r\nhello");
    char buf[256];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;)
      if (!writeText(fd, std::string_view(buf, static_cast<size_t>(n)))) return;
  });
  auto client = http::makeHttpClient();
  http::ClientRequest q;
  q.url = s.url("/tunnel");
  q.headers = {{"Upgrade", "pelorin-test"}};
  http::ClientResponse head;
  auto st = client->upgrade(q, &head);
  ASSERT_TRUE(st) << st.error().text;
  EXPECT_EQ(head.status, 101);
  EXPECT_EQ(head.header("upgrade"), "pelorin-test");
  auto& stream = **st;
  EXPECT_EQ(stream.transport(), http::Transport::Tcp);
  EXPECT_EQ(stream.remote(), "127.0.0.1:" + std::to_string(s.port()));
  auto readN = [&](size_t n) {
    std::string got;
    char buf[64];
    while (got.size() < n) {
      auto k = stream.readSome(buf, std::min(sizeof buf, n - got.size()));
      if (!k || *k == 0) break;
      got.append(buf, *k);
    }
    return got;
  };
  EXPECT_EQ(readN(5), "hello");
  ASSERT_TRUE(stream.writeAll("ping"));
  EXPECT_EQ(readN(4), "ping");
  // A read deadline ends a waiting read; the stream goes on working.
  stream.setReadDeadline(std::chrono::steady_clock::now() + 50ms);
  char c;
  auto k = stream.readSome(&c, 1);
  ASSERT_FALSE(k);
  EXPECT_EQ(k.error().kind, ErrorKind::TimedOut);
  stream.setReadDeadline(std::nullopt);
  ASSERT_TRUE(stream.writeAll("again"));
  EXPECT_EQ(readN(5), "again");
  // close() wakes a read blocked on another thread.
  std::thread closer([&] {
    std::this_thread::sleep_for(50ms);
    stream.close();
  });
  auto blocked = stream.readSome(&c, 1);
  closer.join();
  EXPECT_TRUE(!blocked || *blocked == 0);

  // Without the Upgrade header, the server answers 403 "no", which upgrade() reports as Refused
  // with the text "403 no".
  q.headers = {};
  auto refused = client->upgrade(q, &head);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
  EXPECT_EQ(refused.error().text, "403 no");
}

// A self-signed certificate for "localhost" made for the test, and a TLS listener that reports
// the server name and application protocol each client asked for.
struct Cert {
  std::string certFile, keyFile;
  explicit Cert(const std::string& dir) {
    // Builds a P-256 key and a self-signed certificate for "localhost" (a subject alt name and
    // CA:TRUE). It is valid from an hour ago to a day ahead, so small clock differences do not
    // matter.
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    X509_set_issuer_name(x, name);
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "DNS:localhost"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    certFile = dir + "/cert.pem";
    keyFile = dir + "/key.pem";
    FILE* f = std::fopen(certFile.c_str(), "w");
    PEM_write_X509(f, x);
    std::fclose(f);
    f = std::fopen(keyFile.c_str(), "w");
    PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
    X509_free(x);
    EVP_PKEY_free(key);
  }
};

class TlsServer {
 public:
  // raw_ is declared before ctx_, so it is built first and its accept thread may start before ctx_
  // is set. The test connects only after construction, by which time ctx_ is set.
  explicit TlsServer(const Cert& cert)
      : raw_([this](int fd) { serve(fd); }), ctx_(SSL_CTX_new(TLS_server_method())) {
    SSL_CTX_use_certificate_file(ctx_, cert.certFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_use_PrivateKey_file(ctx_, cert.keyFile.c_str(), SSL_FILETYPE_PEM);
    SSL_CTX_set_alpn_select_cb(
        ctx_,
        [](SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen, void*) {
          // The server offers only "http/1.1", in length-prefixed wire form. sizeof minus 1 drops
          // the string's terminating NUL, and no overlap with the client's list means no protocol
          // is chosen.
          static const unsigned char mine[] = "\x08http/1.1";
          unsigned char* sel = nullptr;
          if (SSL_select_next_proto(&sel, outlen, mine, sizeof mine - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED)
            return SSL_TLSEXT_ERR_NOACK;
          *out = sel;
          return SSL_TLSEXT_ERR_OK;
        },
        nullptr);
  }
  ~TlsServer() { SSL_CTX_free(ctx_); }
  int port() const { return raw_.port(); }

 private:
  void serve(int fd) {
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char c;
      while (head.find("\r\n\r\n") == std::string::npos && SSL_read(ssl, &c, 1) == 1) head.push_back(c);
      const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
      const unsigned char* alpn = nullptr;
      unsigned alpnLen = 0;
      SSL_get0_alpn_selected(ssl, &alpn, &alpnLen);
      std::string body = std::string("sni=") + (sni ? sni : "") +
                         " alpn=" + std::string(reinterpret_cast<const char*>(alpn), alpnLen);
      std::string res = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
                        "\r\n\r\n" + body;
      SSL_write(ssl, res.data(), static_cast<int>(res.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
  }
  RawServer raw_;
  SSL_CTX* ctx_;
};

TEST(HttpClient, TlsWithServerNameProtocolAndVerification) {
  char dir[] = "/tmp/pelorin-tls-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  Cert cert(dir);
  TlsServer s(cert);
  std::string port = std::to_string(s.port());
  http::ClientRequest q;
  q.url = "https://localhost:" + port + "/";
  q.timeout = 5s;

  // Trusting the test certificate through caFile and offering "http/1.1" should send the name
  // "localhost" and agree on that protocol.
  auto trusted = http::makeHttpClient({.alpn = "http/1.1", .caFile = cert.certFile});
  auto r = trusted->send(q);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "sni=localhost alpn=http/1.1");

  // Not trusted, or trusted for another name: no request goes out.
  auto stranger = http::makeHttpClient({.alpn = "http/1.1"});
  EXPECT_FALSE(stranger->send(q));
  q.url = "https://127.0.0.1:" + port + "/";
  EXPECT_FALSE(trusted->send(q)) << "the certificate names localhost, not 127.0.0.1";
  // With verification off, the address is accepted. The test expects no server name for an IP
  // address and no protocol, since none is offered.
  auto unchecked = http::makeHttpClient({.verifyPeer = false});
  r = unchecked->send(q);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(r->body, "sni= alpn=") << "no server name for an address, no protocol when none is offered";
  std::filesystem::remove_all(dir);
}

TEST(HttpClient, ParsesUrls) {
  struct Case {
    const char* url;
    bool ok, tls;
    const char *host, *port, *target;
  };
  // Each case traces parseUrl: an uppercase scheme with a fragment, bracketed IPv6 with and
  // without a port, a query with no path, and rejects for a missing scheme, an empty host or port,
  // a non-numeric port, a port over 65535, and a malformed bracket.
  for (Case c : {Case{"https://relay.example", true, true, "relay.example", "443", "/"},
                 Case{"HTTPS://relay.example:8443/base?x=1#frag", true, true, "relay.example", "8443", "/base?x=1"},
                 Case{"http://[::1]:8080", true, false, "::1", "8080", "/"},
                 Case{"http://[::1]/p", true, false, "::1", "80", "/p"},
                 Case{"http://h?q", true, false, "h", "80", "/?q"},
                 Case{"relay.example", false}, Case{"ftp://x/", false}, Case{"http://:80", false},
                 Case{"http://host:port", false}, Case{"http://host:65536", false}, Case{"http://[::1", false},
                 Case{"http://[::1]x", false}, Case{"http://host:", false}}) {
    SCOPED_TRACE(c.url);
    auto u = http::parseUrl(c.url);
    ASSERT_EQ(u.has_value(), c.ok);
    if (!u) {
      EXPECT_EQ(u.error().kind, ErrorKind::Invalid);
      continue;
    }
    EXPECT_EQ(u->tls, c.tls);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

// The connection loop on one end of a memory pipe, in a thread of its own.
struct PipeServer {
  std::unique_ptr<http::Stream> client;
  std::thread thread;
  // One end of the pipe is the client's. The other end runs the server's connection loop on its
  // own thread until the client end is closed.
  explicit PipeServer(http::Handler h) {
    auto [a, b] = http::memoryPipe("server", "client");
    client = std::move(a);
    thread = std::thread([h = std::move(h), s = std::move(b)]() mutable { http::serveConnection(std::move(s), h); });
  }
  ~PipeServer() {
    // Closing the client end ends serveConnection, so the join returns.
    client->close();
    thread.join();
  }
};

TEST(HttpClient, ExchangesOverAnyStream) {
  PipeServer s([](http::Request& req, http::Response& res) {
    auto body = req.readBody(8 << 20);
    res.setHeader("X-Seen", req.method + " " + req.target + " host=" + req.header("Host") +
                                " length=" + req.header("Content-Length"));
    res.body = body ? *body : "ERR";
    if (req.path == "/big") res.body.assign(4096, 'b');
  });
  // A body read from a source as it goes out, in pieces.
  std::string content(700000, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 31);
  size_t at = 0;
  http::ClientRequest q;
  q.method = "PUT";
  q.url = "/put?x=1";
  // The reader hands out at most 1000 bytes per call, so the 700000-byte body takes 700 reads,
  // each sent as it arrives.
  q.bodyReader = http::ClientRequest::ReadBody{[&](char* buf, size_t n) -> Result<size_t> {
                                                 size_t k = std::min({n, content.size() - at, size_t(1000)});
                                                 std::memcpy(buf, content.data() + at, k);
                                                 at += k;
                                                 return k;
                                               },
                                               static_cast<int64_t>(content.size())};
  auto r = http::exchange(*s.client, q);
  ASSERT_TRUE(r) << r.error().text;
  // A target-only URL sends no Host, and the header names the exact body length.
  EXPECT_EQ(r->header("X-Seen"), "PUT /put?x=1 host= length=700000");
  EXPECT_TRUE(r->body == content);

  // The same stream carries the next one; a full URL names the Host.
  http::ClientRequest get;
  get.url = "http://relay.test:8080/get";
  r = http::exchange(*s.client, get);
  ASSERT_TRUE(r) << r.error().text;
  // A GET with no body carries no Content-Length. Port 8080 is not the default, so it is kept in
  // the Host header.
  EXPECT_EQ(r->header("X-Seen"), "GET /get host=relay.test:8080 length=");

  // An answer larger than allowed fails rather than being cut.
  http::ClientRequest big;
  big.url = "/big";
  // The body is 4096 bytes and the limit 4095, so the parser stops with body_limit, reported as
  // TooBig instead of returning a cut body.
  big.answerLimit = 4095;
  r = http::exchange(*s.client, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::TooBig) << r.error().text;
}

TEST(HttpClient, ExchangeFailsWhenTheBodySourceEndsEarlyOrThePeerHangsUp) {
  PipeServer s([](http::Request& req, http::Response& res) { res.body = req.readBody(1 << 20).value_or("ERR"); });
  http::ClientRequest q;
  q.method = "POST";
  q.url = "/short";
  // A reader that is empty from the start against a promised length of 10 fails in the send with
  // "read body: it ended early".
  q.bodyReader = http::ClientRequest::ReadBody{[](char*, size_t) -> Result<size_t> { return size_t{0}; }, 10};
  auto r = http::exchange(*s.client, q);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("read body"), std::string::npos) << r.error().text;

  auto [mine, theirs] = http::memoryPipe();
  std::thread peer([t = std::move(theirs)] {
    char buf[256];
    (void)t->readSome(buf, sizeof buf);
    (void)t->writeAll("HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    t->close();
  });
  http::ClientRequest get;
  get.url = "/cut";
  r = http::exchange(*mine, get);
  peer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Closed) << r.error().text;
}

TEST(HttpClient, UpgradesAnyStreamKeepingWhatCameBehindTheAnswer) {
  struct Case {
    std::string answer;  // what the peer sends back, all at once
    int status;
    std::string first;  // what the upgraded stream reads first
    std::string body;
  };
  // Four cases: bytes right behind a 101, bytes that come only after it, a complete 403, and a 403
  // whose body is cut short at "busy" out of 99 bytes.
  for (const Case& c : {Case{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: t\r\nConnection: Upgrade\r\n\r\nframes", 101,
                             "frames", ""},
                        Case{"HTTP/1.1 101 Switching Protocols\r\nUpgrade: t\r\n\r\n", 101, "later", ""},
                        Case{"HTTP/1.1 403 Forbidden\r\nContent-Length: 11\r\n\r\n  go away \n", 403, "", "  go away \n"},
                        // A refusal whose body is cut short still tells its status and what came.
                        Case{"HTTP/1.1 403 Forbidden\r\nContent-Length: 99\r\n\r\nbusy", 403, "", "busy"}}) {
    SCOPED_TRACE(c.status);
    auto [mine, theirs] = http::memoryPipe();
    std::string request;
    std::thread peer([&, t = std::move(theirs)] {
      char buf[512];
      while (request.find("\r\n\r\n") == std::string::npos) {
        auto n = t->readSome(buf, sizeof buf);
        if (!n || *n == 0) return;
        request.append(buf, *n);
      }
      (void)t->writeAll(c.answer);
      if (c.status == 101) (void)t->writeAll("later");
      t->close();
    });
    http::ClientRequest q;
    q.url = "/tunnel";
    q.headers = {{"Host", "relay.test"}, {"Upgrade", "t"}, {"X-Id", "7"}};
    auto up = http::upgradeStream(std::move(mine), q);
    ASSERT_TRUE(up) << up.error().text;
    EXPECT_EQ(up->response.status, c.status);
    EXPECT_EQ(up->response.body, c.body);
    if (c.status == 101) {
      ASSERT_TRUE(up->stream);
      std::string got;
      char buf[64];
      while (got.size() < c.first.size()) {
        auto n = up->stream->readSome(buf, c.first.size() - got.size());
        if (!n || *n == 0) break;
        got.append(buf, *n);
      }
      EXPECT_EQ(got, c.first);
    } else {
      EXPECT_FALSE(up->stream);
    }
    peer.join();
    // The caller's Host is kept and no second Host is added. Connection: Upgrade is appended after
    // the caller's headers, and a bodyless GET gets no Content-Length.
    EXPECT_EQ(request, "GET /tunnel HTTP/1.1\r\nHost: relay.test\r\nUpgrade: t\r\nX-Id: 7\r\nConnection: Upgrade\r\n\r\n");
  }
}

TEST(HttpClient, UpgradeOfAStreamThatIsNotHttpFails) {
  auto [mine, theirs] = http::memoryPipe();
  std::thread peer([t = std::move(theirs)] {
    char buf[512];
    (void)t->readSome(buf, sizeof buf);
    (void)t->writeAll("SSH-2.0-nothing like it\r\n\r\n");
    t->close();
  });
  http::ClientRequest q;
  q.url = "/tunnel";
  q.headers = {{"Upgrade", "t"}};
  auto up = http::upgradeStream(std::move(mine), q);
  peer.join();
  ASSERT_FALSE(up);
}

}  // namespace
