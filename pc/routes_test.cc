/*
 * Drives the receiver's full route table through serveRouted on a TestApp whose environment, clock
 * and files are fakes. The first test sends every window-only route as four kinds of outside
 * caller and checks both the exact refusal and that no state, file, log line, repair or exit
 * followed. The second walks the phone-token and computer-code gates from a LAN address and counts
 * the wrong codes. The third parses the served ICO directory and PNG header bytes to check the
 * icon sizes and formats.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "common/fsutil.h"
#include "common/memory_http.h"
#include "pc/eventlog.h"
#include "tests/support/fake_request.h"
#include "tests/support/routed.h"
#include "tests/support/test_app.h"

using namespace std::chrono_literals;

namespace {

// Every route of the window, asked by someone who is not this computer's window: each gives its
// refusal and does nothing.
TEST(ReceiverRoutes, EveryWindowRouteRefusesOthersAndDoesNothing) {
  TestApp t;
  App& app = *t.app;
  // A token is set so the phone routes are live in the table being probed.
  app.token = "0123456789";
  int repairs = 0;
  // The firewall check reports a need and the repair counts its calls, so a fixfw that got through
  // would show up as a nonzero count.
  t.env.firewallCheck = [] { return Result<std::string>(std::string("NEED")); };
  t.env.firewallRepair = [&] {
    ++repairs;
    return Result<int>(0);
  };
  // A known firewall state that a repair would have changed; the test checks it at the end.
  app.firewall.set("blocked");
  ASSERT_TRUE(makeDirs(t.place().day));
  // A real file named a.jpg exists, so the file, thumb and openfile routes fail only because the
  // caller is refused, not because the file is missing.
  ASSERT_TRUE(writeFileAtomic(t.place().day / "a.jpg", "jpeg", std::filesystem::perms::owner_read | std::filesystem::perms::owner_write));
  // An hour back, unlike the 170 seconds that the bye handler would set, so an unchanged value
  // proves bye did nothing.
  TimePoint lastSeen = t.clock.now() - 1h;
  {
    std::lock_guard lock(app.state.mu);
    app.state.windowLastSeen = lastSeen;
  }
  // The log is drained and snapshotted so that the final comparison catches any line written by a
  // refused request.
  app.log.drain();
  std::string logBefore = readFileText(t.place().root / kLogName).value_or("");

  const std::string notFound = "404 page not found\n";
  struct Route {
    const char* method;
    const char* target;
    const std::string& body;  // the refusal; the status is 404 unless the body is empty
  } routes[] = {
      {"GET", "/", notFound},
      {"GET", "/local/qr.png", notFound},
      {"GET", "/local/status", notFound},
      {"POST", "/local/open", notFound},
      {"POST", "/local/fixfw", ""},
      {"GET", "/local/file?n=a.jpg", notFound},
      {"POST", "/local/place", notFound},
      {"POST", "/local/tidy", notFound},
      {"GET", "/local/library", notFound},
      {"GET", "/local/thumb?r=a.jpg", notFound},
      {"POST", "/local/openfile?r=a.jpg", notFound},
      {"GET", "/local/act", notFound},
      {"POST", "/local/quit", ""},
      {"POST", "/local/bye", ""},
      {"GET", "/local/away", notFound},
      {"POST", "/local/away?do=invite", notFound},
  };
  // Each caller differs from the plain window request in one trait: a foreign Host, a cross-site
  // fetch, a LAN peer address, or tunnel transport.
  struct Caller {
    const char* name;
    std::function<std::unique_ptr<http::Request>(const Route&)> make;
  } callers[] = {
      {"a page under another name that resolves to this computer",
       [](const Route& r) {
         auto q = std::make_unique<FakeRequest>(r.method, r.target);
         q->headers = {{"Host", "evil.example:8765"}};
         return q;
       }},
      {"another site's page in this computer's browser",
       [](const Route& r) {
         auto q = std::make_unique<FakeRequest>(r.method, r.target);
         q->headers.push_back({"Sec-Fetch-Site", "cross-site"});
         return q;
       }},
      {"another computer on the network",
       [](const Route& r) {
         auto q = std::make_unique<FakeRequest>(r.method, r.target);
         q->remote = "192.168.1.7:50000";
         return q;
       }},
      {"a request that came through the tunnel",
       [](const Route& r) {
         // Built as a MemoryRequest to set the transport. Its loopback address and localhost Host
         // show that those alone don't make a request count as the window.
         auto q = std::make_unique<http::MemoryRequest>(r.method, r.target);
         q->transport = http::Transport::Tunnel;
         q->remote = "127.0.0.1:40000";
         q->headers = {{"Host", "localhost:8765"}};
         return q;
       }},
  };
  for (const auto& caller : callers) {
    for (const auto& route : routes) {
      SCOPED_TRACE(std::string(caller.name) + ": " + route.method + " " + route.target);
      auto req = caller.make(route);
      http::Response res = serveRouted(app, *req);
      // Routes listed with an empty body are the window's beacons, which get an empty 200. All
      // others get a plain-text 404.
      EXPECT_EQ(res.status, route.body.empty() ? 200 : 404);
      EXPECT_EQ(res.body, route.body);
      // An empty 200 carries no Content-Type at all.
      EXPECT_EQ(res.header("Content-Type"), route.body.empty() ? "" : "text/plain; charset=utf-8");
    }
  }

  // Waits out any repair that might have started, so the checks below can't run ahead of it.
  app.firewall.waitForRepair();
  EXPECT_EQ(app.firewall.get(), "blocked");
  EXPECT_EQ(repairs, 0);
  EXPECT_TRUE(t.env.files.empty());
  EXPECT_TRUE(t.env.recycled.empty());
  EXPECT_TRUE(t.opened.empty());
  // Minus one means env.exit was never called, so quit started nothing that finished.
  EXPECT_EQ(t.exitCode, -1);
  {
    std::lock_guard lock(app.state.mu);
    EXPECT_EQ(app.state.windowLastSeen, lastSeen);
    EXPECT_FALSE(app.state.tidy.running);
    EXPECT_FALSE(app.state.choosing);
  }
  // No phone was added, so the away invite was refused before acting.
  EXPECT_TRUE(app.away.phones.empty());
  app.log.drain();
  EXPECT_EQ(readFileText(t.place().root / kLogName).value_or(""), logBefore);

  // The window itself is served on the same table.
  FakeRequest window("GET", "/local/status");
  // A FakeRequest left with its default fields is served as the window, which shows the refusals
  // above come from the caller traits alone.
  http::Response ok = serveRouted(app, window);
  EXPECT_EQ(ok.status, 200);
  EXPECT_NE(ok.body.find("\"version\""), std::string::npos);
}

// The phone and old-computer routes sit behind their token and code; the short address and
// everything else under the root are for anyone.
TEST(ReceiverRoutes, PhoneAndComputerGates) {
  TestApp t;
  App& app = *t.app;
  app.token = "0123456789";
  app.code = "123456";
  // Every refusal text ends in a newline, as sent by the text reply.
  const std::string linkExpired = "This link has expired. Scan the QR code on the computer again.\n";
  const std::string addressExpired =
      "This address has expired. Look at the Pelorin window on the new computer and type the address shown there.\n";
  const std::string wrongNumber =
      "That number is not right. Look at the Pelorin window on the new computer and type the address shown there.\n";
  struct Row {
    const char* target;
    int status;
    std::string body;  // "*": any body
    const char* location = "";
  } rows[] = {
      {"/p/0123456789/", 200, "*"},
      {"/p/0123456789/ping", 200, "{\"computer\":\"testbox\"}\n"},
      {"/p/0123456789/nothing", 404, "404 page not found\n"},
      {"/p/0123456789/ping/", 404, "404 page not found\n"},
      {"/p/0123456789", 403, linkExpired},
      {"/p/9876543210/ping", 403, linkExpired},
      {"/p/", 403, linkExpired},
      {"/123456", 302, "", "/c/123456/"},
      {"/123456/", 302, "", "/c/123456/"},
      {"/c/123456/", 200, "*"},
      {"/c/123456/nothing", 404, "404 page not found\n"},
      {"/c/123456", 403, addressExpired},
      {"/c/654321/ping", 403, addressExpired},
      {"/654321", 403, wrongNumber},
      {"/1234567", 404, "404 page not found\n"},
      {"/robots.txt", 404, "404 page not found\n"},
      {"/favicon.ico", 200, "*"},
      {"/apple-touch-icon.png", 200, "*"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    FakeRequest req("GET", row.target);
    req.remote = "192.168.1.7:50000";
    req.headers = {{"Host", "192.168.1.20:8765"}};
    http::Response res = serveRouted(app, req);
    // "/1234567" has seven digits, so it is not a code and gets 404. "/654321" is a well-formed
    // but wrong code and gets 403.
    EXPECT_EQ(res.status, row.status);
    if (row.body != "*") EXPECT_EQ(res.body, row.body);
    EXPECT_EQ(res.header("Location"), row.location);
  }
  // Two wrong codes counted against the address they came from.
  std::lock_guard lock(app.codes.mu);
  // Counted under the bare host, without the port of the remote address.
  EXPECT_EQ(app.codes.wrong["192.168.1.7"], 2);
}

// The icon a browser asks for on any page: open to a phone on the network, one .ico holding every
// size Windows uses (the largest as PNG) and a PNG for a phone's home screen.
TEST(ReceiverRoutes, IconForBrowsers) {
  TestApp t;
  App& app = *t.app;
  app.token = "0123456789";
  app.code = "123456";
  auto get = [&](const char* target) {
    FakeRequest req("GET", target);
    req.remote = "192.168.1.7:50000";
    req.headers = {{"Host", "192.168.1.20:8765"}};
    return serveRouted(app, req);
  };
  // Reads a little-endian 16-bit value, the byte order of the ICO header and directory.
  auto u16 = [](const std::string& b, size_t at) {
    return static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8;
  };
  // The eight-byte PNG file signature, which begins any PNG image, including one stored inside an
  // ICO.
  const std::string png("\x89PNG\r\n\x1a\n", 8);

  http::Response ico = get("/favicon.ico");
  ASSERT_EQ(ico.status, 200);
  EXPECT_EQ(ico.header("Content-Type"), "image/x-icon");
  ASSERT_GE(ico.body.size(), 6u);
  // The ICO header has a reserved word of 0, then a type word, then the image count at offset 4.
  EXPECT_EQ(u16(ico.body, 0), 0);
  EXPECT_EQ(u16(ico.body, 2), 1);  // an icon, not a cursor
  std::vector<int> sizes;
  for (int k = 0; k < u16(ico.body, 4); ++k) {
    // Directory entries are 16 bytes each, starting right after the 6-byte header.
    size_t entry = 6 + 16 * k;
    ASSERT_LE(entry + 16, ico.body.size());
    int width = static_cast<unsigned char>(ico.body[entry]);
    // A width byte of 0 stands for 256 in the ICO format.
    sizes.push_back(width ? width : 256);
    // The image's byte offset is a 32-bit little-endian value at entry bytes 12 to 15.
    uint32_t offset = u16(ico.body, entry + 12) | u16(ico.body, entry + 14) << 16;
    ASSERT_LT(offset + 8, ico.body.size());
    // Only the 256 one is stored as PNG; the rest as bitmaps, which older Windows reads.
    EXPECT_EQ(ico.body.compare(offset, 8, png) == 0, width == 0) << width;
  }
  EXPECT_EQ(sizes, (std::vector<int>{16, 24, 32, 48, 64, 128, 256}));

  http::Response touch = get("/apple-touch-icon.png");
  ASSERT_EQ(touch.status, 200);
  EXPECT_EQ(touch.header("Content-Type"), "image/png");
  ASSERT_GE(touch.body.size(), 24u);
  EXPECT_EQ(touch.body.substr(0, 8), png);
  // PNG numbers are big-endian. The IHDR width sits at 16 (8-byte signature, 4-byte length, 4-byte
  // type) and the height follows at 20.
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(touch.body[at + i]);
    return v;
  };
  EXPECT_EQ(be32(16), 180u);  // width and height in the IHDR chunk
  EXPECT_EQ(be32(20), 180u);
}

}  // namespace
