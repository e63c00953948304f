/*
 * Drives Client::call through a scripted HTTP client and a step clock to check which failures are
 * tried again, how many sends happen and how long the client waits between them. Each table row
 * lists the relay's steps, the expected number of sends, and the expected status and text or
 * error. computer() opens the request under kKey before answering, so a passing row also shows the
 * request was sealed for PUT on kUri. The clock records sleeps instead of waiting, which lets the
 * expected delays be compared exactly.
 */
#include "relay/away_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>

#include "common/seal.h"
#include "tests/support/step_clock.h"

namespace {

using namespace std::chrono_literals;

// The relay side, answering from a script: each step either fails the connection or answers.
struct ScriptedHttp : http::HttpClient {
  std::deque<std::function<Result<http::ClientResponse>(const http::ClientRequest&)>> steps;
  int calls = 0;
  Result<http::ClientResponse> send(const http::ClientRequest& req) override {
    ++calls;
    if (steps.empty()) return fail("no more steps");
    auto step = steps.front();
    // The last step is never removed, so a one-step script answers every further call the same
    // way; "never reaches the relay" relies on this to fail all eight tries.
    if (steps.size() > 1) steps.pop_front();
    return step(req);
  }
  Result<std::unique_ptr<http::Stream>> upgrade(const http::ClientRequest&, http::ClientResponse*) override {
    return fail("no upgrade");
  }
};

// 32 bytes, the key length call requires before it sends anything.
const std::string kKey(32, 'k');
const std::string kUri = "/chunk?id=7&off=0";

auto dropped() {
  return [](const http::ClientRequest&) -> Result<http::ClientResponse> {
    return fail("connection reset by peer", ErrorKind::Closed);
  };
}
auto plain(int status, std::string text) {
  return [=](const http::ClientRequest&) -> Result<http::ClientResponse> {
    return http::ClientResponse{status, {{"Content-Type", "text/plain; charset=utf-8"}}, text + "\n"};
  };
}
// The computer's sealed answer, after checking that the request opens.
auto computer(int status, std::string text, std::string key = kKey) {
  return [=](const http::ClientRequest& req) -> Result<http::ClientResponse> {
    if (!away::unseal(kKey, req.body, away::requestAad("PUT", kUri))) return fail("request did not open");
    // Sealing the reply with a key other than kKey makes it fail to open on the client, which the
    // "does not open" row uses.
    return http::ClientResponse{status, {{"Content-Type", "application/octet-stream"}}, away::seal(key, text, away::replyAad(kUri))};
  };
}

TEST(AwayClient, TriesAgainOnlyWhenTheWayThereFailedAndGivesUpAfterEightTries) {
  using Step = std::function<Result<http::ClientResponse>(const http::ClientRequest&)>;
  struct Row {
    const char* name;
    std::vector<Step> steps;
    int calls;
    int status;  // 0: an error
    std::string text;
  };
  // Dropped connections, 502 and 503 from the relay are tried again; 403 and 429 from the relay
  // and every sealed answer from the computer are final.
  std::vector<Row> rows = {
      {"dropped twice, relay busy, then saved",
       {dropped(), dropped(), plain(503, "too many requests at once"), computer(200, "")}, 4, 200, ""},
      {"the computer's tunnel ended on the way", {plain(502, "the computer's connection ended"), computer(200, "")}, 2, 200, ""},
      {"not paired any more: final", {plain(403, "This phone isn't paired with this computer any more.")}, 1, 403,
       "This phone isn't paired with this computer any more."},
      {"over the relay's allowance: final", {plain(429, "this computer has sent 64 GiB")}, 1, 429, "this computer has sent 64 GiB"},
      {"the computer's own refusal: final", {computer(507, "{\"error\":\"full\"}")}, 1, 507, "{\"error\":\"full\"}"},
      {"an answer that does not open: final", {computer(200, "", std::string(32, 'x'))}, 1, 0, "the answer did not open: can't open"},
      {"never reaches the relay", {dropped()}, 8, 0, "connection reset by peer"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    awayclient::Identity me;
    // The identity is filled in by hand with a 36-character id, a 32-character home and kKey, so
    // it counts as paired without running pair.
    me.id = std::string(36, 'p');
    me.home = std::string(32, 'h');
    me.relay = "http://relay.test";
    me.key = kKey;
    ScriptedHttp http;
    http.steps.assign(row.steps.begin(), row.steps.end());
    StepClock clock;
    awayclient::Client client(me, http, &clock);
    auto r = client.call("PUT", kUri, "piece");
    EXPECT_EQ(http.calls, row.calls);
    if (row.status) {
      ASSERT_TRUE(r) << r.error().text;
      EXPECT_EQ(r->status, row.status);
      EXPECT_EQ(r->text, row.text);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text, row.text);
    }
    std::vector<std::chrono::milliseconds> want;
    // Before try k + 1 the client waits 500 ms times k; four calls expect 500, 1000 and 1500 ms.
    for (int k = 1; k < row.calls; ++k) want.push_back(std::chrono::milliseconds(500) * k);
    EXPECT_EQ(clock.sleeps, want);
  }
}

}  // namespace
