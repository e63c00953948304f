/*
 * Tests of the local API's gate and dispatch. They drive serveLocal with fake requests and a
 * sender built on a FakeReceiver, a StepClock and a FakePlatform.
 */
#include "wendrel/api.h"

#include <gtest/gtest.h>

#include "tests/support/fake_request.h"
#include "wendrel/fake_platform_test.h"

namespace wendrel {
namespace {

// The rows show that Host must match both name and port, and that the page itself is refused under
// a foreign Host. Only /api/ paths look at Origin and Sec-Fetch-Site, so "/" from a cross-site
// request is still served.
TEST(LocalApi, OnlyItsOwnWindowMayAsk) {
  FakeReceiver client([](const http::ClientRequest&) { return answer(200, "{}"); });
  StepClock clock;
  FakePlatform platform;
  Sender sender(client, clock, platform, {});
  const int port = 41234;
  struct Row {
    const char* name;
    std::string target;
    std::vector<http::Header> headers;
    int want;
  } rows[] = {
      {"own window", "/api/state", {{"Host", "127.0.0.1:41234"}}, 200},
      {"localhost name", "/api/state", {{"Host", "localhost:41234"}}, 200},
      {"same origin", "/api/count", {{"Host", "127.0.0.1:41234"}, {"Origin", "http://127.0.0.1:41234"},
                                     {"Sec-Fetch-Site", "same-origin"}}, 200},
      {"typed into the address bar", "/api/state", {{"Host", "127.0.0.1:41234"}, {"Sec-Fetch-Site", "none"}}, 200},
      {"DNS rebinding", "/api/state", {{"Host", "evil.example:41234"}}, 403},
      {"another port", "/api/state", {{"Host", "127.0.0.1:8765"}}, 403},
      {"no host", "/api/state", {}, 403},
      {"page with a wrong host", "/", {{"Host", "evil.example"}}, 403},
      {"other origin", "/api/connect?a=1.2.3.4:80/123456",
       {{"Host", "127.0.0.1:41234"}, {"Origin", "http://evil.example"}}, 403},
      {"null origin", "/api/start", {{"Host", "127.0.0.1:41234"}, {"Origin", "null"}}, 403},
      {"cross-site image", "/api/start", {{"Host", "127.0.0.1:41234"}, {"Sec-Fetch-Site", "cross-site"}}, 403},
      {"same-site page on another port", "/api/start",
       {{"Host", "127.0.0.1:41234"}, {"Sec-Fetch-Site", "same-site"}}, 403},
      {"page from anywhere on its own host", "/", {{"Host", "127.0.0.1:41234"}, {"Sec-Fetch-Site", "cross-site"}},
       200},
  };
  // One sender serves every row. The final check relies on no row, accepted or refused, sending a
  // request to the receiver.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeRequest req("POST", r.target);
    req.headers = r.headers;
    http::Response res;
    serveLocal(sender, port, req, res);
    EXPECT_EQ(res.status, r.want);
  }
  // Nothing refused reached the sender: the connect of "other origin" never happened.
  EXPECT_TRUE(client.requests.empty());
}

// The page is recognised by its product name in the body. After options media=0 and free=0, both
// an empty reply and the state reporting both settings as false are expected.
TEST(LocalApi, EndpointsAnswerEmptyAndThePageIsServedForAnythingElse) {
  FakeReceiver client([](const http::ClientRequest&) { return answer(200, "{}"); });
  StepClock clock;
  FakePlatform platform;
  Sender sender(client, clock, platform, {});
  auto ask = [&](const std::string& target) {
    FakeRequest req("GET", target);
    req.headers = {{"Host", "127.0.0.1:5000"}};
    http::Response res;
    serveLocal(sender, 5000, req, res);
    return res;
  };
  auto page = ask("/anything/at/all");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(page.body.find("Pelorin for Windows"), std::string::npos);
  auto opts = ask("/api/options?media=0&free=0");
  EXPECT_EQ(opts.status, 200);
  EXPECT_EQ(opts.body, "");
  auto state = ask("/api/state");
  auto j = nlohmann::json::parse(state.body);
  EXPECT_EQ(j["mediaOnly"], false);
  EXPECT_EQ(j["freeAfter"], false);
  // The first 28 characters fix the key order of the state: "stage" first with value "start", then
  // "message".
  EXPECT_EQ(state.body.substr(0, 28), R"({"stage":"start","message":")");
}

}  // namespace
}  // namespace wendrel
