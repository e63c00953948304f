#include "relay/relay_service.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/http_server.h"
#include "common/memory_http.h"

namespace {

using namespace std::chrono_literals;

const std::string kHomeA(32, 'a'), kHomeB(32, 'b');

// Reads up to and with the blank line after a header, and no further.
std::string readHead(http::Stream& s) {
  std::string head;
  char c;
  while (!head.ends_with("\r\n\r\n")) {
    auto n = s.readSome(&c, 1);
    if (!n || *n == 0) break;
    head += c;
  }
  return head;
}

// A computer at home: it dials the relay (over a memory pipe served by the relay's own serve())
// and answers each request with as many bytes as its "answer" query asks for.
struct Home {
  std::jthread relaySide, acceptor;
  std::unique_ptr<tunnel::Session> session;
  Home(relay::Service& service, const std::string& id) {
    auto [mine, theirs] = http::memoryPipe();
    relaySide = std::jthread([&service, c = std::shared_ptr<http::Stream>(std::move(theirs))]() mutable {
      service.serve(std::unique_ptr<http::Stream>(new Forward(c)));
    });
    EXPECT_TRUE(mine->writeAll("GET /tunnel HTTP/1.1\r\nHost: relay\r\nUpgrade: pltunnel\r\nConnection: Upgrade\r\nX-PL-Home: " +
                               id + "\r\nX-PL-Secret: " + std::string(64, '5') + "\r\n\r\n"));
    EXPECT_TRUE(readHead(*mine).starts_with("HTTP/1.1 101 "));
    session = std::make_unique<tunnel::Session>(std::move(mine), tunnel::Options{});
    acceptor = std::jthread([s = session.get()] {
      for (auto st = s->accept(); st; st = s->accept()) {
        std::thread([c = std::shared_ptr<http::Stream>(std::move(*st))] {
          http::serveConnection(*c, [](http::Request& q, http::Response& r) {
            r.setHeader("Content-Type", "application/octet-stream");
            r.body.assign(size_t(std::stoll("0" + q.query("answer"))), 'x');
          });
          c->close();
        }).detach();
      }
    });
  }
  // The acceptor goes before the session it uses (members would go the other way round).
  ~Home() {
    session->close();
    if (acceptor.joinable()) acceptor.join();
  }

  // Lets the relay's serve() own a stream the test also holds.
  struct Forward : http::Stream {
    std::shared_ptr<http::Stream> s;
    explicit Forward(std::shared_ptr<http::Stream> p) : s(std::move(p)) {}
    Result<size_t> readSome(char* b, size_t n) override { return s->readSome(b, n); }
    Result<void> writeAll(std::string_view d) override { return s->writeAll(d); }
    void setReadDeadline(Deadline d) override { s->setReadDeadline(d); }
    void close() override { s->close(); }
    http::Transport transport() const override { return s->transport(); }
    std::string remote() const override { return "phone"; }
  };
};

// The relay files a home's tunnel just after it has sent the 101, so a test waits to see it filed.
void waitOnline(relay::Service& service, size_t homes) {
  for (int i = 0; i < 5000 && service.homesOnline() < homes; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(service.homesOnline(), homes);
}

struct Answer {
  int status = 0;
  std::string head, body;
};

// One phone request through the relay: a chunk of `bytes` for `home`, asking for `answer` back.
Answer put(relay::Service& service, const std::string& home, size_t bytes, size_t answer) {
  auto [phone, relayEnd] = http::memoryPipe();
  std::jthread t([&service, c = std::move(relayEnd)]() mutable { service.serve(std::move(c)); });
  EXPECT_TRUE(phone->writeAll("PUT /chunk?id=1&off=0&answer=" + std::to_string(answer) +
                              " HTTP/1.1\r\nHost: relay\r\nX-PL-Home: " + home +
                              "\r\nConnection: close\r\nContent-Length: " + std::to_string(bytes) + "\r\n\r\n"));
  (void)phone->writeAll(std::string(bytes, 's'));  // the relay may refuse before reading it all
  Answer a;
  a.head = readHead(*phone);
  if (a.head.size() > 12) a.status = std::stoi(a.head.substr(9, 3));
  char buf[65536];
  for (auto n = phone->readSome(buf, sizeof buf); n && *n; n = phone->readSome(buf, sizeof buf)) a.body.append(buf, *n);
  phone->close();
  return a;
}

std::string header(const Answer& a, const std::string& name) {
  size_t at = a.head.find("\r\n" + name + ": ");
  if (at == std::string::npos) return "";
  at += name.size() + 4;
  return a.head.substr(at, a.head.find("\r\n", at) - at);
}

TEST(RelayLimits, AHomeGetsItsBytesForTheDayThenAClearRefusalUntilTheDayEnds) {
  FakeClock clock;
  relay::Limits limits;
  limits.bytesPerDay = 1 << 20;
  relay::Service service("", limits, &clock);
  Home a(service, kHomeA), b(service, kHomeB);
  waitOnline(service, 2);

  // Requests and answers both count: 600 KiB up, then 300 KiB down twice.
  EXPECT_EQ(put(service, kHomeA, 600 << 10, 0).status, 200);
  EXPECT_EQ(put(service, kHomeA, 10, 300 << 10).status, 200);
  EXPECT_EQ(put(service, kHomeA, 10, 100 << 10).status, 200);
  // 1000 KiB + 20 bytes used: a request that would pass the limit is refused, whatever its size.
  Answer over = put(service, kHomeA, 30 << 10, 0);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(header(over, "Retry-After"), "86400");
  EXPECT_EQ(over.body,
            "this computer has sent 1 MiB through this relay today, as much as it allows; sending through it goes on "
            "in 24 h (or send from home, or through the computer's own free route)\n");
  // Another home has its own allowance.
  EXPECT_EQ(put(service, kHomeB, 600 << 10, 0).status, 200);

  clock.advance(22h + 30min + 20s);
  over = put(service, kHomeA, 30 << 10, 0);
  EXPECT_EQ(over.status, 429);
  EXPECT_EQ(header(over, "Retry-After"), "5400");
  EXPECT_NE(over.body.find(" in 1 h 30 min "), std::string::npos) << over.body;
  clock.advance(1h + 29min + 40s);
  EXPECT_EQ(put(service, kHomeA, 900 << 10, 0).status, 200);
  EXPECT_EQ(put(service, kHomeA, 200 << 10, 0).status, 429);
}

TEST(RelayPaths, CarriesWhatPhonesAwayMayAskForAndNothingOfTheirHomeRoutes) {
  relay::Service service("");
  struct Row {
    const char* target;
    int status;  // 503: the relay would carry it, had the home a tunnel up
  } rows[] = {
      {"/pair", 503},         {"/direct", 503},   {"/ping", 503},          {"/log", 503},
      {"/start", 503},        {"/chunk?id=1&off=0", 503},                  {"/finish?id=1", 503},
      {"/", 404},             {"/away-info", 404}, {"/away-pair", 404},    {"/ping/", 404},
      {"/p/0123456789/ping", 404},                 {"/local/status", 404}, {"/invite", 200},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    http::MemoryRequest req("POST", row.target);
    req.headers.push_back({"X-PL-Home", kHomeA});
    http::Response res;
    service.handle(req, res);
    EXPECT_EQ(res.status, row.status);
  }
}

TEST(RelayLimits, ARequestTooLargeForOneBodyIsRefusedBeforeItIsCarried) {
  FakeClock clock;
  relay::Limits limits;
  limits.bodyBytes = 1000;
  relay::Service service("", limits, &clock);
  Home a(service, kHomeA);
  waitOnline(service, 1);
  EXPECT_EQ(put(service, kHomeA, 1000, 0).status, 200);
  EXPECT_EQ(put(service, kHomeA, 1001, 0).status, 413);
}

}  // namespace
