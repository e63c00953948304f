/*
 * Tests the route table's matching, refusals, sub-tables and hooks by serving fake requests and
 * checking which handler ran and what status and body came back. It also tests the query and
 * percent-encoding helpers with round trips. Most tests run tables of rows under SCOPED_TRACE, so
 * a failure names its path.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "common/routes.h"
#include "tests/support/fake_request.h"

namespace {


// "/local/status/" and "/local/statusx" fall to the root, because a pattern without a trailing
// slash needs equality. "/p" misses the "/p/" prefix, and "/p/special/x" matches both prefixes, so
// the longer one wins.
TEST(RouteTable, ExactSubtreeLongestAndCatchAll) {
  http::RouteTable routes;
  std::string hit;
  auto mark = [&hit](std::string name) { return [&hit, name](http::Request&, http::Response&) { hit = name; }; };
  routes.add("/", mark("root"));
  routes.add("/local/status", mark("status"));
  routes.add("/p/", mark("phone"));
  routes.add("/p/special/", mark("special"));
  struct Row {
    const char* path;
    const char* handler;
  } rows[] = {
      {"/", "root"},
      {"/anything/else", "root"},
      {"/local/status", "status"},
      {"/local/status/", "root"},
      {"/local/statusx", "root"},
      {"/p/", "phone"},
      {"/p/abc/start", "phone"},
      {"/p", "root"},
      {"/p/special/x", "special"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    FakeRequest req;
    req.path = row.path;
    http::Response res;
    hit.clear();
    routes.serve(req, res);
    EXPECT_EQ(hit, row.handler);
  }
}

// The catch-all is added before the exact root, and the exact "/c/" before its prefix twin, so the
// exact routes win ties whichever order they were added in. "//" goes to the catch-all because an
// exact "/" needs equality.
TEST(RouteTable, AnExactRootIsTheRootAloneBesideTheCatchAll) {
  http::RouteTable routes;
  std::string hit;
  auto mark = [&hit](std::string name) { return [&hit, name](http::Request&, http::Response&) { hit = name; }; };
  routes.add("/", mark("rest"));
  routes.addExact("/", mark("page"));
  routes.addExact("/c/", mark("c page"));
  routes.add("/c/", mark("c below"));
  struct Row {
    const char* path;
    const char* handler;
  } rows[] = {{"/", "page"}, {"/x", "rest"}, {"//", "rest"}, {"/c/", "c page"}, {"/c/x", "c below"}, {"/c", "rest"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    FakeRequest req("GET", row.path);
    http::Response res;
    hit.clear();
    routes.serve(req, res);
    EXPECT_EQ(hit, row.handler);
  }
}

TEST(RouteTable, NoRouteIs404AndAFailingHandlerIs500) {
  http::RouteTable routes;
  routes.add("/boom", [](http::Request&, http::Response& r) {
    r.body = "half";
    throw std::runtime_error("bad");
  });
  FakeRequest req;
  req.path = "/nothing";
  http::Response res;
  routes.serve(req, res);
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "404 page not found\n");
  req.path = "/boom";
  http::Response res2;
  routes.serve(req, res2);
  // The 500 body replaces the "half" that the handler wrote before throwing.
  EXPECT_EQ(res2.status, 500);
  EXPECT_EQ(res2.body, "{\"error\":\"internal error\"}\n");
}

// The "window" row counts on a default FakeRequest passing isLocalRequest. "foreign" fails on its
// Host. "relayed" has a loopback remote and Host but is an in-memory request, so it is still
// refused. A refused route without its own refused handler answers 404, while "/local/quit"
// answers through its refused handler with 200 and an empty body, without running ok.
TEST(RouteTable, LocalOnlyRoutesRefuseOthersTheirOwnWay) {
  http::RouteTable routes;
  int served = 0;
  auto ok = [&](http::Request&, http::Response& r) {
    ++served;
    r.body = "yes";
  };
  routes.add("/local/status", ok, http::Access::LocalOnly);
  routes.add("/local/quit", ok, http::Access::LocalOnly, [](http::Request&, http::Response& r) { r.status = 200; });
  routes.add("/open", ok);
  FakeRequest local("GET", "/local/status");
  FakeRequest foreign("GET", "/local/status");
  foreign.headers = {{"Host", "evil.example:8765"}};
  http::MemoryRequest relayed("GET", "/local/status");
  relayed.remote = "127.0.0.1:1";
  relayed.headers = {{"Host", "localhost:8765"}};
  struct Row {
    const char* name;
    http::Request* req;
    const char* path;
    int status;
    std::string body;
  } rows[] = {
      {"window", &local, "/local/status", 200, "yes"},
      {"rebound name", &foreign, "/local/status", 404, "404 page not found\n"},
      {"in memory", &relayed, "/local/status", 404, "404 page not found\n"},
      {"quit from elsewhere", &foreign, "/local/quit", 200, ""},
      {"open route", &relayed, "/open", 200, "yes"},
  };
  // Requests are reused across rows, so each row sets its path before serving.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.req->path = row.path;
    http::Response res;
    served = 0;
    routes.serve(*row.req, res);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.body);
    // served must be 1 exactly when the body is "yes", so a refusal never runs the handler.
    EXPECT_EQ(served, row.body == "yes" ? 1 : 0);
  }
}

TEST(RouteTable, PrefixRouteWithItsOwnTable) {
  http::RouteTable routes;
  std::string hit;
  // substr(3) drops "/p/": "/p/tok/start" gives "tok/start", and the slash at index 3 keeps
  // "/start" for the sub-table. "/p/tok" has no slash after the token, so it is refused with 403.
  auto& phone = routes.addTable("/p/", [](http::Request& req, http::Response& res) -> std::optional<std::string> {
    std::string rest = req.path.substr(3);
    size_t slash = rest.find('/');
    if (slash == std::string::npos || rest.substr(0, slash) != "tok") {
      res.status = 403;
      return std::nullopt;
    }
    return rest.substr(slash);
  });
  // The sub-table's "/" catches whatever the gate passes on that matches nothing else, such as
  // "/x" from "/p/tok/x".
  phone.add("/", [&](http::Request&, http::Response&) { hit = "page-or-other"; });
  phone.add("/start", [&](http::Request&, http::Response&) { hit = "start"; });
  struct Row {
    const char* path;
    int status;
    const char* hit;
  } rows[] = {{"/p/tok/", 200, "page-or-other"}, {"/p/tok/start", 200, "start"}, {"/p/tok/x", 200, "page-or-other"},
              {"/p/bad/start", 403, ""}, {"/p/tok", 403, ""}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    FakeRequest req("POST", row.path);
    http::Response res;
    hit.clear();
    routes.serve(req, res);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(hit, row.hit);
  }
}

TEST(RouteTable, ASharedTableHearsWhatItsGateLetsInAndWhatItServesItself) {
  auto own = std::make_shared<http::RouteTable>();
  std::vector<std::string> heard;
  std::string hit;
  // The hook records req.path, which the gate never changes, so a request let in is heard by its
  // full path "/p/tok/start", not by the "/start" the gate returns.
  own->setArrivalHook([&](http::Request& req) { heard.push_back(req.path); });
  own->add("/start", [&](http::Request&, http::Response&) { hit = "start"; });
  http::RouteTable routes;
  routes.addTable("/p/", [](http::Request& req, http::Response& res) -> std::optional<std::string> {
    if (!req.path.starts_with("/p/tok/")) {
      res.status = 403;
      return std::nullopt;
    }
    // "/p/tok" is 6 characters, so substr(6) keeps the leading slash: "/p/tok/start" becomes
    // "/start".
    return req.path.substr(6);
  }, own);
  routes.add("/other", [&](http::Request&, http::Response&) { hit = "other"; });
  struct Row {
    const char* path;
    bool alone;  // served by the shared table itself
    int status;
    const char* hit;
    bool heard;
  } rows[] = {
      {"/p/tok/start", false, 200, "start", true},  {"/p/tok/nothing", false, 404, "", true},
      {"/p/bad/start", false, 403, "", false},      {"/other", false, 200, "other", false},
      {"/start", true, 200, "start", true},         {"/nothing", true, 404, "", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    FakeRequest req("POST", row.path);
    http::Response res;
    hit.clear();
    heard.clear();
    // The gate's 403 and the parent's own "/other" route never reach the shared table's hook. A
    // request the shared table serves alone is heard as it arrives, a 404 included.
    if (row.alone) own->serve(req, res);
    else routes.serve(req, res);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(hit, row.hit);
    EXPECT_EQ(heard, row.heard ? std::vector<std::string>{row.path} : std::vector<std::string>{});
  }
}

TEST(RouteTable, AThrowingHandlerIsAnErrorEvent) {
  http::RouteTable routes;
  std::vector<std::string> events;
  // The hook gets the status and the exception's what(), once per throw.
  routes.setErrorHook([&](const http::Request& req, int status, const std::string& what) {
    events.push_back(std::to_string(status) + " " + req.path + " " + what);
  });
  routes.add("/boom", [](http::Request&, http::Response&) { throw std::runtime_error("disk on fire"); });
  FakeRequest req("GET", "/boom");
  http::Response res;
  routes.serve(req, res);
  EXPECT_EQ(res.status, 500);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], "500 /boom disk on fire");
}

TEST(Query, DecodesKeysAndValues) {
  // Both '+' and %20 decode to a space, "n=" gives an empty value, and a bare "x" still becomes a
  // key.
  auto q = http::parseQuery("r=From%20Mac%2Fa+b.jpg&n=&off=12&x");
  EXPECT_EQ(q.find("r")->second, "From Mac/a b.jpg");
  EXPECT_EQ(q.find("n")->second, "");
  EXPECT_EQ(q.find("off")->second, "12");
  EXPECT_EQ(q.count("x"), 1u);
  // Malformed escapes are left as they are rather than rejected.
  EXPECT_EQ(http::percentDecode("%zz%4", false), "%zz%4");
}

TEST(Query, EncodersKeepWhatTheyAreToldAndDecodeBack) {
  struct Row {
    std::string in, keep, percent, form;
  } rows[] = {
      {"a-Z_0.9~", "", "a-Z_0.9~", "a-Z_0.9~"},
      {"From Mac/a b.jpg", "", "From%20Mac%2Fa%20b.jpg", "From+Mac%2Fa+b.jpg"},
      {"/home/ann/Tom & Jerry (1).jpg", "/!*'()", "/home/ann/Tom%20%26%20Jerry%20(1).jpg", ""},
      {"x=1&y=+", "", "x%3D1%26y%3D%2B", "x%3D1%26y%3D%2B"},
      {"\xc3\xa9t\xc3\xa9", "", "%C3%A9t%C3%A9", "%C3%A9t%C3%A9"},
      {std::string("a\0b", 3), "/", "a%00b", "a%00b"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.percent);
    EXPECT_EQ(http::percentEncode(row.in, row.keep), row.percent);
    // Rows with a keep set check only percentEncode, because the form and round-trip checks assume
    // nothing is kept; their form column goes unused.
    if (!row.keep.empty()) continue;
    EXPECT_EQ(http::formEncode(row.in), row.form);
    EXPECT_EQ(http::percentDecode(row.percent, false), row.in);
    // Round trip through a query: the '+' that formEncode writes for a space must come back as a
    // space from parseQuery.
    auto q = http::parseQuery("v=" + http::formEncode(row.in));
    EXPECT_EQ(q.find("v")->second, row.in);
  }
}

}  // namespace
