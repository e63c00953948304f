/*
 * Tests the window endpoints end to end through the router, with a fake clock, a fixed token and
 * UTC as the time zone. They cover status keys and values, speed across bursts, picking, device
 * counts, the sign of life and its refusal to other hosts, lastAt and idleFor, and the desktop
 * page. The fixture's helpers make the phone's upload calls, so status reflects real handler
 * effects.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "common/fsutil.h"
#include "pc/handlers.h"
#include "pc/startup.h"
#include "pc/window/status.h"
#include "tests/support/test_app.h"
#include "tests/support/fake_request.h"
#include "tests/support/routed.h"

using namespace std::chrono_literals;
using json = nlohmann::json;

namespace {


// The defaults pose as this computer on the loopback with a localhost Host header, which local
// endpoints need; tests override them to check refusals.
http::Response run(App& app, const std::string& method, const std::string& target, const std::string& body = "",
                   const std::string& remote = "127.0.0.1:50000", const std::string& host = "localhost:8765") {
  FakeRequest req(method, target, body);
  req.remote = remote;
  req.headers = {{"Host", host}};
  return serveRouted(app, req);
}

class StatusTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // "lastAt" is a local time; pin the zone so the expected texts hold on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
  }

  TestApp t;
  App& app = *t.app;

  // The token matches the /p/0123456789/ paths the helpers use.
  StatusTest() { app.token = "0123456789"; }

  json poll() {
    http::Response res = run(app, "GET", "/local/status");
    EXPECT_EQ(res.status, 200);
    return json::parse(res.body);
  }
  // Starts an upload of the given size by the phone route and returns its id.
  std::string start(int64_t size, const std::string& name = "IMG_0001.JPG") {
    json body = {{"name", name}, {"size", size}};
    http::Response res = run(app, "POST", "/p/0123456789/start", body.dump());
    EXPECT_EQ(res.status, 200) << res.body;
    return json::parse(res.body).value("id", "");
  }
  void piece(const std::string& id, int64_t off, int64_t len) {
    http::Response res = run(app, "PUT", "/p/0123456789/chunk?id=" + id + "&off=" + std::to_string(off),
                             std::string(static_cast<size_t>(len), 'x'));
    EXPECT_EQ(res.status, 204) << res.body;
  }
  void finish(const std::string& id) {
    http::Response res = run(app, "POST", "/p/0123456789/finish?id=" + id);
    EXPECT_EQ(res.status, 200) << res.body;
  }
  void phoneSays(const std::string& text) {
    http::Response res = run(app, "POST", "/p/0123456789/log", text);
    EXPECT_EQ(res.status, 204);
  }
};

TEST_F(StatusTest, BeforeAnyFileAndExactlyTheNineteenKeysInOrder) {
  http::Response res = run(app, "GET", "/local/status");
  ASSERT_EQ(res.status, 200);
  ASSERT_FALSE(res.body.empty());
  EXPECT_EQ(res.body.back(), '\n');
  EXPECT_EQ(res.header("Content-Type"), "");

  // Parsed keeping the order the text has, so the order itself is checked.
  auto ordered = nlohmann::ordered_json::parse(res.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  // The expected order is alphabetical, matching the sorted object nlohmann::json builds.
  std::vector<std::string> expected = {"active", "away",       "bytes",   "choosing", "computers",  "files",   "firewall",
                                       "idleFor", "inProgress", "lastAt", "phones",   "picking",    "pickingFor",
                                       "place",  "placeProblem", "recent", "skipped", "speed",      "version"};
  EXPECT_EQ(keys, expected);

  json s = json::parse(res.body);
  EXPECT_EQ(s["lastAt"], "");
  EXPECT_EQ(s["idleFor"], 0);
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["speed"], 0);
  EXPECT_TRUE(s["recent"].is_null());
  EXPECT_EQ(s["files"], 0);
  EXPECT_EQ(s["inProgress"], 0);
  EXPECT_EQ(s["version"], "40");
  EXPECT_EQ(s["place"], toUtf8(t.place().root));
}

TEST_F(StatusTest, ActiveAndSpeedEndTenSecondsAfterTheLastPiece) {
  std::string id = start(100 << 20);
  poll();  // the first sample, at a count of 0
  for (int i = 0; i < 5; ++i) {
    t.clock.advance(600ms);
    piece(id, int64_t{i} << 20, 1 << 20);
  }
  json s = poll();
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["inProgress"], 1);
  EXPECT_DOUBLE_EQ(s["speed"].get<double>(), 5.0 * (1 << 20) / 3.0) << "five MiB over three seconds";
  EXPECT_EQ(s["lastAt"], "0800");  // the fake clock starts at 08:00:00 UTC

  // At 9.999 s idle the strict 10 s limit still reads active. One more millisecond ends it and
  // sets speed to 0 while the upload stays open.
  t.clock.advance(9'999ms);
  s = poll();
  EXPECT_EQ(s["active"], true);
  EXPECT_EQ(s["idleFor"], 9) << "whole seconds, the fraction cut off";

  t.clock.advance(1ms);
  s = poll();
  EXPECT_EQ(s["active"], false);
  EXPECT_EQ(s["speed"], 0);
  EXPECT_EQ(s["inProgress"], 1) << "the upload is still open";
  EXPECT_EQ(s["idleFor"], 10);
}

TEST_F(StatusTest, SpeedCoversAboutTheLastFourSecondsOfPolls) {
  std::string id = start(200 << 20);
  poll();
  t.clock.advance(400ms);
  piece(id, 0, 1 << 20);
  EXPECT_EQ(poll()["speed"], 0) << "half a second or less between samples is too little to tell";

  // 1 MiB every second for a while, then 4 MiB every second: once the old samples are out of the
  // window the speed reads the new rate alone.
  int64_t off = 1 << 20;
  for (int i = 0; i < 6; ++i) {
    t.clock.advance(1s);
    piece(id, off, 1 << 20);
    off += 1 << 20;
    poll();
  }
  // By the last step, every sample within 4 s comes from the 4 MiB phase: 16 MiB over 4 s.
  for (int i = 0; i < 6; ++i) {
    t.clock.advance(1s);
    piece(id, off, 4 << 20);
    off += 4 << 20;
    json s = poll();
    if (i == 5) {
      EXPECT_DOUBLE_EQ(s["speed"].get<double>(), 4.0 * (1 << 20));
    }
  }
  std::lock_guard lock(app.state.mu);
  // Polling every second with a 4 s window leaves five samples.
  EXPECT_LE(app.state.samples.size(), 6u) << "old samples are dropped";
}

TEST_F(StatusTest, SpeedIsNeverNegativeWhenANewBurstRestartsTheCounter) {
  std::string first = start(8 << 20, "first.jpg");
  poll();
  for (int i = 0; i < 8; ++i) {
    t.clock.advance(600ms);
    piece(first, int64_t{i} << 20, 1 << 20);
    poll();
  }
  finish(first);
  // Quiet for a while, with the window still polling: its samples keep the first burst's count.
  for (int i = 0; i < 10; ++i) {
    t.clock.advance(600ms);
    poll();
  }

  std::string second = start(8 << 20, "second.jpg");
  {
    std::lock_guard lock(app.state.mu);
    ASSERT_EQ(app.state.speedCounter, 0) << "a new burst starts the counter again";
  }
  double last = 0;
  for (int i = 0; i < 8; ++i) {
    t.clock.advance(600ms);
    piece(second, int64_t{i} << 20, 1 << 20);
    json s = poll();
    SCOPED_TRACE(i);
    EXPECT_EQ(s["active"], true);
    last = s["speed"].get<double>();
    EXPECT_GE(last, 0);
  }
  // With 600 ms steps the kept samples span 3.6 s and 6 MiB, which is exactly the new rate.
  EXPECT_NEAR(last, (1 << 20) / 0.6, 1) << "the speed builds up from the new burst's own samples";
}

// Without the burst tag, the first burst's 2 MiB sample would be compared with the second burst's
// larger count and give a wrong rate.
TEST_F(StatusTest, ANewBurstThatOvertakesTheOldCountBeforeAPollIsMeasuredOnItsOwn) {
  std::string first = start(2 << 20, "first.jpg");
  poll();
  t.clock.advance(1s);
  piece(first, 0, 2 << 20);
  poll();
  finish(first);
  t.clock.advance(6s);
  poll();
  // The next burst sends more than the first one's whole count before the window polls again.
  std::string second = start(8 << 20, "second.jpg");
  piece(second, 0, 4 << 20);
  t.clock.advance(1s);
  poll();
  t.clock.advance(1s);
  piece(second, 4 << 20, 4 << 20);
  json s = poll();
  // The sample at 4 MiB one second ago and 8 MiB now give 4 MiB per second.
  EXPECT_NEAR(s["speed"].get<double>(), 4 << 20, 1) << "only the second burst's samples count";
}

TEST_F(StatusTest, PickingLastsFifteenMinutesAndEndsWhenAnUploadStarts) {
  // Fifteen minutes is exactly 900 s, past the strict limit, and an open upload ends picking at
  // any age.
  struct Row {
    const char* name;
    Duration after;
    bool startUpload;
    bool picking;
  } rows[] = {
      {"just opened", 0s, false, true},
      {"14 minutes on", 14min, false, true},
      {"15 minutes on", 15min, false, false},
      {"an upload started", 14min, true, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestApp fresh;
    fresh.app->token = "0123456789";
    App& a = *fresh.app;
    // The phone's log message starts the picker time.
    run(a, "POST", "/p/0123456789/log", "picker opened");
    fresh.clock.advance(row.after);
    if (row.startUpload)
      run(a, "POST", "/p/0123456789/start", R"({"name":"a.jpg","size":10})");
    json s = json::parse(run(a, "GET", "/local/status").body);
    EXPECT_EQ(s["picking"], row.picking);
    if (row.picking) {
      EXPECT_EQ(s["pickingFor"], std::chrono::duration_cast<std::chrono::seconds>(row.after).count());
    }
  }
}

TEST_F(StatusTest, PickerReturningEndsPicking) {
  phoneSays("picker opened");
  t.clock.advance(30s);
  EXPECT_EQ(poll()["picking"], true);
  // A "picker returned" message ends picking before the 15 minutes are up.
  phoneSays("picker returned with 3 photos");
  EXPECT_EQ(poll()["picking"], false);
}

TEST_F(StatusTest, CountsPhonesHeardInTenMinutesAndComputersInTwo) {
  TimePoint now = t.clock.now();
  {
    std::lock_guard lock(app.state.mu);
    // 599 s and now count but 600 s does not, giving two phones; 119 s counts and 120 s does not,
    // giving one computer.
    app.state.phonesSeen = {{"10.0.0.2", now - 599s}, {"10.0.0.3", now - 600s}, {"10.0.0.4", now}};
    app.state.computersSeen = {{"10.0.0.5", now - 119s}, {"10.0.0.6", now - 120s}};
  }
  json s = poll();
  EXPECT_EQ(s["phones"], 2);
  EXPECT_EQ(s["computers"], 1);
}

TEST_F(StatusTest, RecentAndCountersAfterSaving) {
  std::string id = start(5, "IMG_7.JPG");
  piece(id, 0, 5);
  t.clock.advance(2s);
  finish(id);
  json s = poll();
  EXPECT_EQ(s["files"], 1);
  EXPECT_EQ(s["bytes"], 5);
  ASSERT_TRUE(s["recent"].is_array());
  ASSERT_EQ(s["recent"].size(), 1u);
  json item = s["recent"][0];
  EXPECT_EQ(item["name"], "IMG_7.JPG");
  EXPECT_EQ(item["rel"], toUtf8(t.place().day.filename()) + "/IMG_7.JPG");
  EXPECT_EQ(item["size"], 5);
  // The clock starts at 08:00:00 and the finish comes 2 s later.
  EXPECT_EQ(item["at"], "08:00:02");
  EXPECT_EQ(s["lastAt"], "0800");
}

TEST_F(StatusTest, OnlyThisComputersWindowIsASignOfLife) {
  TimePoint before = t.clock.now() - 1h;
  {
    std::lock_guard lock(app.state.mu);
    app.state.windowLastSeen = before;
  }
  // Another address, or the loopback with a foreign Host header, gets 404 for status. Bye still
  // answers 200 but leaves the sign of life untouched.
  struct Row {
    const char* name;
    const char* remote;
    const char* host;
  } refused[] = {
      {"another computer", "192.168.1.7:50000", "localhost:8765"},
      {"a name rebound to the loopback", "127.0.0.1:50000", "evil.example:8765"},
  };
  for (const auto& row : refused) {
    SCOPED_TRACE(row.name);
    http::Response res = run(app, "GET", "/local/status", "", row.remote, row.host);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
    http::Response bye = run(app, "POST", "/local/bye", "", row.remote, row.host);
    EXPECT_EQ(bye.status, 200);
    std::lock_guard lock(app.state.mu);
    EXPECT_EQ(app.state.windowLastSeen, before);
  }

  t.clock.advance(5s);
  poll();
  {
    std::lock_guard lock(app.state.mu);
    EXPECT_EQ(app.state.windowLastSeen, t.clock.now());
  }
  // The closing window's beacon puts the last sign of life back, so the automatic exit comes soon.
  run(app, "POST", "/local/bye");
  std::lock_guard lock(app.state.mu);
  // Bye sets the sign of life 170 s back, 10 s short of the 180 s limit autoExitCheck applies.
  EXPECT_EQ(app.state.windowLastSeen, t.clock.now() - 170s);
}

TEST(LastAtAndIdleFor, HourMinuteAndWholeSeconds) {
  // Sets UTC itself because this test is outside the fixture.
  setenv("TZ", "UTC", 1);
  tzset();
  TimePoint midnight = TimePoint(std::chrono::seconds(1'800'000'000 - 8 * 3600));
  // An unset time gives empty text and 0. Idle time is truncated, so 59.999 s reads 59, and
  // 23:59:59 to two hours into the next day gives 7201 s.
  struct Row {
    const char* name;
    TimePoint at;
    TimePoint now;
    std::string lastAt;
    int64_t idle;
  } rows[] = {
      {"never", TimePoint{}, midnight, "", 0},
      {"just after midnight", midnight + 59s, midnight + 60s, "0000", 1},
      {"morning", midnight + 9h + 32min + 59s, midnight + 9h + 33min + 58s + 999ms, "0932", 59},
      {"afternoon", midnight + 15h + 4min, midnight + 15h + 4min, "1504", 0},
      {"last minute of the day", midnight + 23h + 59min + 59s, midnight + 24h + 2h, "2359", 7201},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(lastAt(row.at), row.lastAt);
    EXPECT_EQ(idleFor(row.at, row.now), row.idle);
  }
}

TEST(DesktopPage, PlaceholdersAndTheOldFolderButton) {
  TestApp t;
  App& app = *t.app;
  app.phoneURL = "http://192.168.1.20:8765/p/0123456789/";
  app.pcURL = "192.168.1.20:8765/123456";
  std::string page = "{{VER}}|{{URL}}|{{PCURL}}|{{ROOT}}|{{DIR}}|<b {{OLDHIDE}}>|{{VER}}";
  std::string root = toUtf8(t.place().root), day = toUtf8(t.place().day);
  // OLDHIDE becomes hidden with no old folder, and each {{VER}} is replaced.
  EXPECT_EQ(fillDesktopPage(app, page), "40|" + app.phoneURL + "|" + app.pcURL + "|" + root + "|" + day + "|<b hidden>|40");

  fs::create_directories(t.place().root.parent_path() / "Haverly");
  // Once the old folder exists beside the root, OLDHIDE becomes empty.
  EXPECT_EQ(fillDesktopPage(app, "<b {{OLDHIDE}}>"), "<b >");
}

TEST(DesktopPage, AFolderNameIsShownAsTextNotMarkup) {
  TestApp t;
  App& app = *t.app;
  // The folder name holds characters the page must escape.
  fs::path odd = t.dir.path() / "Tom & Jerry <b>";
  fs::create_directories(odd);
  {
    std::lock_guard lock(app.state.mu);
    // setPlace runs under the state lock, as in Watch.
    setPlace(app, toUtf8(odd));
  }
  std::string filled = fillDesktopPage(app, "{{ROOT}}");
  EXPECT_EQ(filled.find("<b>"), std::string::npos) << filled;
  EXPECT_NE(filled.find("Tom &amp; Jerry &lt;b&gt;"), std::string::npos) << filled;
}

TEST(DesktopPage, ServedOnlyAtTheRootToThisComputer) {
  TestApp t;
  App& app = *t.app;
  app.phoneURL = "http://192.168.1.20:8765/p/0123456789/";
  http::Response ok = run(app, "GET", "/");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_NE(ok.body.find("<title>Pelorin 40</title>"), std::string::npos);
  EXPECT_NE(ok.body.find(app.phoneURL), std::string::npos);
  EXPECT_EQ(ok.body.find("{{"), std::string::npos) << "every placeholder is filled";

  // Any other path, or the root from another computer, gets the plain 404.
  struct Row {
    const char* name;
    const char* target;
    const char* remote;
  } rows[] = {
      {"another path", "/index.html", "127.0.0.1:50000"},
      {"another computer", "/", "192.168.1.7:50000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    http::Response res = run(app, "GET", row.target, "", row.remote);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

}  // namespace
