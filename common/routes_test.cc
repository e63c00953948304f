#include <gtest/gtest.h>

#include <stdexcept>

#include "common/routes.h"
#include "tests/support/fake_request.h"

namespace {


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
  EXPECT_EQ(res2.status, 500);
  EXPECT_EQ(res2.body, "{\"error\":\"internal error\"}\n");
}

TEST(Query, DecodesKeysAndValues) {
  auto q = http::parseQuery("r=From%20Mac%2Fa+b.jpg&n=&off=12&x");
  EXPECT_EQ(q.find("r")->second, "From Mac/a b.jpg");
  EXPECT_EQ(q.find("n")->second, "");
  EXPECT_EQ(q.find("off")->second, "12");
  EXPECT_EQ(q.count("x"), 1u);
  EXPECT_EQ(http::percentDecode("%zz%4", false), "%zz%4");
}

}  // namespace
