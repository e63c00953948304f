/*
 * Exercises relayHandler on sealed requests and relayLoop against a scripted relay. Paired builds
 * a receiver with one paired phone whose key the tests hold. Its relayed helper seals a plain body
 * for a method and target, then hands the request straight to relayHandler. The loop test counts
 * dials on the clock and advances time only while the loop is waiting.
 */
#include "pc/away/tunnel.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/memory_http.h"
#include "common/protocol.h"
#include "common/seal.h"
#include "pc/away/away.h"
#include "tests/support/test_app.h"

namespace {

using namespace std::chrono_literals;

const std::string kPhone = "0e9f6a1c-1111-2222-3333-aaaaaaaaaaaa";

// A receiver with one paired phone whose key the test knows.
struct Paired {
  TestApp t;
  std::string key = std::string(32, 'k');
  Paired() {
    loadAway(*t.app);
    t.app->token = "tok";
    t.app->away.relayBase = "http://relay.test:8080";
    // The phone is stored with its key in base64, which is what phoneKeyOf looks up by the
    // X-PL-Phone header.
    t.app->away.phones[kPhone] = {"Ann", away::base64(key), "2027-01-15T08:00:00Z", true};
  }
  http::Response relayed(const std::string& method, const std::string& target, const std::string& plain,
                         std::string sealedFor = "") {
    // sealedFor lets a test seal for one target and send to another, to check that the seal is
    // bound to the target.
    if (sealedFor.empty()) sealedFor = target;
    http::MemoryRequest req(method, target, away::seal(key, plain, away::requestAad(method, sealedFor)));
    req.headers.push_back({"X-PL-Phone", kPhone});
    http::Response res;
    relayHandler(*t.app, req, res);
    return res;
  }
};

TEST(RelayHandler, RunsThePhoneRouteAndSealsItsAnswer) {
  Paired p;
  auto log = p.relayed("POST", "/log", "hello from away");
  EXPECT_EQ(log.status, 200);  // the phone route's 204, with a body to seal
  EXPECT_EQ(log.body.size(), 28u);
  EXPECT_EQ(log.header("Content-Type"), "application/octet-stream");
  // The sealed empty body is 28 bytes, and it opens to an empty string with the reply data for the
  // same target.
  EXPECT_EQ(*away::unseal(p.key, log.body, away::replyAad("/log")), "");

  auto ping = p.relayed("GET", "/ping", "");
  EXPECT_EQ(*away::unseal(p.key, ping.body, away::replyAad("/ping")), "{\"computer\":\"testbox\"}\n");

  auto direct = p.relayed("POST", "/direct", "");
  // No direct route was started here, so the addresses are null and the note is empty.
  EXPECT_EQ(*away::unseal(p.key, direct.body, away::replyAad("/direct")), "{\"addrs\":null,\"note\":\"\"}\n");
}

TEST(RelayHandler, RefusesWhatIsNotForItOrDoesNotOpen) {
  Paired p;
  // Sealed for offset 0 but sent for another offset, the body fails to open and is answered 400 as
  // damaged.
  auto moved = p.relayed("PUT", "/chunk?id=x&off=4194304", "piece", "/chunk?id=x&off=0");
  EXPECT_EQ(moved.status, 400);
  EXPECT_EQ(nlohmann::json::parse(moved.body)["error"], "piece damaged on the way");

  auto unknown = p.relayed("GET", "/local/status", "");
  EXPECT_EQ(unknown.status, 404);

  // Removing the phone after pairing makes its next request a plain 403 with the not-paired text.
  p.t.app->away.phones.clear();
  auto removed = p.relayed("POST", "/log", "x");
  EXPECT_EQ(removed.status, 403);
  EXPECT_EQ(removed.body, std::string(kNotPaired) + "\n");
}

TEST(RelayHandler, ReachesOnlyThePhoneRoutesMeantForAwayPhones) {
  Paired p;
  struct Row {
    const char* method;
    const char* target;
    bool reaches;  // the phone route answers it, sealed; else a plain 404
  } rows[] = {
      {"GET", "/ping", true},
      {"POST", "/log", true},
      {"POST", "/start", true},
      {"PUT", "/chunk?id=nope&off=0", true},
      {"POST", "/finish?id=nope", true},
      // The phone page, "away-info" and pairing at home stay behind the token.
      {"GET", "/", false},
      {"GET", "/away-info", false},
      {"POST", "/away-pair", false},
      {"GET", "/p/tok/ping", false},
      {"GET", "/ping/", false},
      {"GET", "/invite", false},
  };
  // A row that reaches a route must come back with a reply that opens; any other row must get the
  // plain 404 page and no seal.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    auto res = p.relayed(row.method, row.target, "");
    if (row.reaches) {
      EXPECT_TRUE(away::unseal(p.key, res.body, away::replyAad(row.target))) << res.status << " " << res.body;
    } else {
      EXPECT_EQ(res.status, 404);
      EXPECT_EQ(res.body, "404 page not found\n");
    }
  }
  std::lock_guard lock(p.t.app->state.mu);
  // Every relayed request was given a remote starting "away:", so all of them count as a single
  // seen phone.
  EXPECT_EQ(p.t.app->state.phonesSeen.size(), 1u);
  EXPECT_TRUE(p.t.app->state.phonesSeen.contains("away"));  // every away phone counts under one host
}

TEST(RelayHandler, TakesASealedBodyOfOneLargestPieceAndNoMore) {
  Paired p;
  for (int64_t extra : {0, 1}) {
    SCOPED_TRACE(extra);
    // Exactly one largest piece opens and reaches the chunk route; one byte over fails the seal.
    auto res = p.relayed("PUT", "/chunk?id=none&off=0", std::string(size_t(protocol::kMaxPiece + extra), 'x'));
    auto error = nlohmann::json::parse(res.body, nullptr, false);
    bool damaged = error.is_object() && error.value("error", "") == "piece damaged on the way";
    // One byte over is cut where the limit is, so its seal does not open.
    EXPECT_EQ(damaged, extra == 1) << res.status;
  }
}

TEST(RelayLoop, ARefusingRelayIsRetriedWithBackoffOnTheClock) {
  Paired p;
  App& app = *p.t.app;
  std::mutex mu;
  std::vector<TimePoint> dials;
  std::string request;
  std::vector<std::jthread> relays;
  RelayDialer dial = [&](const std::string& base) -> Result<std::unique_ptr<http::Stream>> {
    EXPECT_EQ(base, "http://relay.test:8080");
    auto [mine, theirs] = http::memoryPipe();
    std::lock_guard lock(mu);
    dials.push_back(app.clock.now());
    // Each dial gets a fake relay thread that reads the upgrade request up to the blank line,
    // keeps it, and answers 403.
    relays.emplace_back([&, s = std::shared_ptr<http::Stream>(std::move(theirs))] {
      std::string got;
      char buf[512];
      while (got.find("\r\n\r\n") == std::string::npos) {
        auto n = s->readSome(buf, sizeof buf);
        if (!n || *n == 0) return;
        got.append(buf, *n);
      }
      {
        std::lock_guard lock(mu);
        request = got;
      }
      (void)s->writeAll("HTTP/1.1 403 Forbidden\r\nContent-Length: 12\r\n\r\n  go away \n");
    });
    return std::move(mine);
  };
  std::jthread loop([&](std::stop_token st) { relayLoop(app, dial, st); });
  // The waits expected between successive dials: doubling from 2 s, then held at 64 s, since 64 is
  // not below 60.
  std::vector<int> delays = {2, 4, 8, 16, 32, 64, 64};
  auto attempts = [&] {
    std::lock_guard lock(mu);
    return dials.size();
  };
  // For attempt k: wait for its dial, then for its recorded problem, then for the loop to sleep on
  // the clock, and only then advance. The last pass advances nothing, so exactly eight dials are
  // made.
  for (size_t k = 0; k <= delays.size(); ++k) {
    // Time moves only once the attempt before it was made and the loop waits again.
    while (attempts() < k + 1) std::this_thread::sleep_for(1ms);
    // The problem is set, and online cleared, only after relayOnce returned, so this waits for the
    // attempt's failure to be recorded.
    while ([&] { std::lock_guard l(app.away.mu); return app.away.online || app.away.problem.empty(); }())
      std::this_thread::sleep_for(1ms);
    p.t.clock.waitForSleepers(1);
    if (k < delays.size()) p.t.clock.advance(std::chrono::seconds(delays[k]));
  }
  loop.request_stop();
  // After the stop request, the loop's wait is woken so that it notices the stop and returns.
  app.away.wake.send();
  loop.join();
  std::lock_guard lock(mu);
  ASSERT_EQ(dials.size(), delays.size() + 1);
  for (size_t k = 0; k < delays.size(); ++k)
    EXPECT_EQ(dials[k + 1] - dials[k], std::chrono::seconds(delays[k])) << "attempt " << k;
  EXPECT_EQ(app.away.problem, "relay said 403: go away");
  EXPECT_FALSE(app.away.online);
  // The upgrade request carries the headers in the order relayOnce lists them, with the Host taken
  // from the base URL without its port.
  EXPECT_EQ(request, "GET /tunnel HTTP/1.1\r\nHost: relay.test\r\nUpgrade: pltunnel\r\nConnection: Upgrade\r\nX-PL-Home: " +
                         app.away.home + "\r\nX-PL-Secret: " + app.away.secret + "\r\nUser-Agent: Pelorin 40\r\n\r\n");
}

}  // namespace
