/*
 * These tests exercise the upkeep functions against a TestApp with a fake clock. Build removal and
 * partial cleanup are checked file by file against tables, and autoExitCheck is called by hand.
 * autoExit runs on its own thread through Watch, which steps the clock from one 5-second look to
 * the next and waits for the watch to sleep again before moving on.
 */
#include "pc/window/housekeeping.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "pc/handlers.h"
#include "pc/startup.h"
#include "tests/support/test_app.h"
#include "tests/support/fake_request.h"

namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

void writeFile(const fs::path& p, const std::string& s = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << s;
}

// Drains the log first so every queued line is in the file; a missing log reads as empty.
std::string logText(TestApp& t) {
  t.app->log.drain();
  return readFileText(t.place().root / kLogName).value_or("");
}


using HandlerFn = void (*)(App&, http::Request&, http::Response&);
// Calls the handler directly with a fake request, bypassing routing.
http::Response call(App& app, HandlerFn h, std::string method, const std::string& target, std::string body = "") {
  FakeRequest req(std::move(method), target, std::move(body));
  http::Response res;
  h(app, req, res);
  return res;
}

// Starts an upload through the real handler and returns its id, or empty when the reply has none.
std::string startFile(App& app, const std::string& name, int64_t size) {
  auto res = call(app, startUpload, "POST", "/p/t/start", json{{"name", name}, {"size", size}}.dump());
  EXPECT_EQ(res.status, 200) << res.body;
  return json::parse(res.body).value("id", "");
}

// Names with a prefix, a space and a digit-only number below 40 go. A dotted number, a missing
// space, a non-digit tail, an unknown prefix or more than nine digits stays.
TEST(RemoveOlderBuilds, DeletesOnlyNumberedBuildsBelowThisVersion) {
  struct Row {
    const char* name;
    bool kept;
  } rows[] = {
      {"Pelorin 38.exe", false},
      {"Haverly 12.exe", false},
      {"Pelorin 39", false},
      {"Haverly Pelorin 7.exe", false},
      {"Pelorin 40.exe", true},
      {"Pelorin 41.exe", true},
      {"Pelorin (1).exe", true},
      {"Pelorin for Windows.exe", true},
      {"Pelorin 3.9.exe", true},
      {"Pelorin38.exe", true},
      {"Haverly.exe", true},
      {"Other 12.exe", true},
      {"Pelorin 99999999999999999999.exe", true},
  };
  TestApp t;
  fs::path dir = t.dir.path() / "bin";
  for (const auto& row : rows) writeFile(dir / row.name);
  fs::path self = dir / "Pelorin 12.exe";  // an old build started on purpose is left running
  writeFile(self);

  // The "." in the path tests the normalised self comparison. Since 12 is below this version, only
  // that comparison keeps the file.
  removeOlderBuilds(*t.app, dir / "." / "Pelorin 12.exe");

  EXPECT_TRUE(fs::exists(self)) << "the running executable itself";
  std::string log = logText(t);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(fs::exists(dir / row.name), row.kept);
    EXPECT_EQ(log.find(std::string(" removed older build ") + row.name + "\n") != std::string::npos, !row.kept);
  }
  EXPECT_EQ(log.find("Pelorin 12.exe"), std::string::npos);
}

TEST(RemoveOlderBuilds, WithoutItsOwnPathDoesNothing) {
  TestApp t;
  removeOlderBuilds(*t.app, std::nullopt);
  // A folder that does not exist yields no entries, so nothing is removed or logged.
  removeOlderBuilds(*t.app, t.dir.path() / "missing" / "Pelorin.exe");
  EXPECT_EQ(logText(t), "");
}

// Day folders lose only their top-level pieces, so sub/deeper stays. A malformed day name, an
// ordinary folder, the root itself and ".partial" in mid-name are left alone, while sender folders
// are cleaned at any depth.
TEST(CleanPartials, DeletesLeftOverPiecesOfEveryDayAndTheSenderFolders) {
  TestApp t;
  const Place& p = t.place();
  ASSERT_EQ(p.day.filename(), "2027-01-15");  // the fake clock's day
  struct Row {
    fs::path file;
    bool kept;
  } rows[] = {
      {p.day / "IMG_0001.JPG.partial", false},
      {p.day / "IMG_0001.JPG", true},
      {p.root / "2027-01-14" / "IMG_0002.JPG.partial", false},
      {p.root / "2019-12-31" / "clip.MOV.partial", false},
      {p.root / "2019-12-31" / "clip.MOV", true},
      {p.root / "2019-12-31" / "sub" / "deeper.partial", true},
      {p.root / "Holiday" / "mine.partial", true},
      {p.root / "2019-1-31" / "not-a-day.partial", true},
      {p.root / "From Mac" / "Photos" / "2019" / "Trip" / "IMG_0003.MOV.partial", false},
      {p.root / "From Mac" / "top.jpg.partial", false},
      {p.root / "From Windows PC" / "Pictures" / "a.png.partial", false},
      {p.root / "From Mac" / "Photos" / "a.partial.jpg", true},
      {p.root / "From Mac" / "Photos" / "b.jpg", true},
      {p.root / "From Mac" / "folder.partial" / "inside.jpg", true},
      {p.root / "Duplicates" / "c.jpg.partial", true},
      {p.root / "old.jpg.partial", true},
  };
  for (const auto& row : rows) writeFile(row.file);

  cleanPartials(*t.app);

  for (const auto& row : rows) {
    SCOPED_TRACE(toUtf8(row.file));
    EXPECT_EQ(fs::exists(row.file), row.kept);
  }
  EXPECT_TRUE(fs::is_directory(p.root / "From Mac" / "folder.partial")) << "folders are never deleted";
}

TEST(CleanPartials, ANewPlaceWithoutFoldersIsFine) {
  TestApp t;
  cleanPartials(*t.app);
  // With no root or day folder the scans find nothing and create nothing.
  EXPECT_FALSE(fs::exists(t.place().day));
}

// Drops uploads untouched for more than 6 hours; a piece counts as a touch.
TEST(AutoExitCheck, DropsStaleUploadsWithTheirPartialFiles) {
  TestApp t;
  App& app = *t.app;
  {
    std::lock_guard lock(app.state.mu);
    app.state.windowLastSeen = t.clock.now() + 24h;  // keep the window in sight throughout
  }
  // Timeline: stale starts at 0, fresh and pieced start at 1 min, and pieced gets a piece at 1 h 1
  // min.
  std::string stale = startFile(app, "stale.jpg", 10);
  t.clock.advance(1min);
  std::string fresh = startFile(app, "fresh.jpg", 10);
  std::string pieced = startFile(app, "pieced.jpg", 10);
  t.clock.advance(1h);
  EXPECT_EQ(call(app, putChunk, "PUT", "/p/t/chunk?id=" + pieced + "&off=0", "abc").status, 204);
  auto partial = [&](const char* name) { return t.place().day / (std::string(name) + ".partial"); };
  ASSERT_TRUE(fs::exists(partial("stale.jpg")));

  t.clock.advance(5h - 1s);  // stale: 6 h 0 m 59 s; fresh: 5 h 59 m 59 s
  // The result is false because the window stays in sight; only stale is past six hours.
  EXPECT_FALSE(autoExitCheck(app));
  {
    std::lock_guard lock(app.state.mu);
    EXPECT_FALSE(app.state.uploads.contains(stale));
    EXPECT_TRUE(app.state.uploads.contains(fresh));
    EXPECT_TRUE(app.state.uploads.contains(pieced));
  }
  EXPECT_FALSE(fs::exists(partial("stale.jpg")));
  EXPECT_TRUE(fs::exists(partial("fresh.jpg")));
  auto finish = call(app, finishUpload, "POST", "/p/t/finish?id=" + stale);
  EXPECT_EQ(finish.status, 400);
  EXPECT_EQ(json::parse(finish.body), (json{{"error", "unknown upload"}}));

  t.clock.advance(2s);
  // Fresh is now at 6 h 0 m 1 s and goes, while pieced is at 5 h 0 m 1 s since its piece.
  autoExitCheck(app);
  {
    std::lock_guard lock(app.state.mu);
    EXPECT_FALSE(app.state.uploads.contains(fresh));
    EXPECT_TRUE(app.state.uploads.contains(pieced)) << "touched by its piece an hour later";
  }
  EXPECT_FALSE(fs::exists(partial("fresh.jpg")));
  EXPECT_TRUE(fs::exists(partial("pieced.jpg")));
  t.clock.advance(1h);
  // Pieced is now 6 h 0 m 1 s past its piece.
  autoExitCheck(app);
  EXPECT_FALSE(fs::exists(partial("pieced.jpg")));
}

// Wraps the test's FakeClock and counts how often the watch has gone to sleep, so a test can
// wait for the watch to finish one look before moving time on.
class CountingClock : public Clock {
 public:
  TimePoint now() override { return inner->now(); }
  void sleepFor(Duration d) override {
    ++entered;
    inner->sleepFor(d);
  }
  bool sleepFor(Duration d, std::stop_token stop) override {
    // Counts before delegating, so the count can rise before the fake clock has registered the
    // sleep.
    ++entered;
    return inner->sleepFor(d, stop);
  }
  FakeClock* inner = nullptr;
  std::atomic<int> entered{0};
};

// The background watch running on its own thread over a fake clock, as start-up runs it.
class Watch {
 public:
  Watch() {
    // The watch must use a clock whose sleeps the test can count.
    clock.inner = &t.clock;
    // Recording the time instead of ending the process lets autoExit return and the thread be
    // joined.
    t.env.onExit = [this](int) { exitedAt = t.clock.now(); };
    // The TestApp's App is rebuilt on the counting clock.
    t.app = std::make_unique<App>(clock, t.env);
    t.app->log.console = false;
    std::lock_guard lock(t.app->state.mu);
    setPlace(*t.app, "");
    t.app->state.windowLastSeen = t.clock.now();  // as start-up does
  }
  ~Watch() {
    if (thread.joinable()) {
      if (!exited()) {  // a failed test: let the watch end so the thread can be joined
        {
          std::lock_guard lock(t.app->state.mu);
          // With activity unset and the window time at the epoch, both limits pass at the next
          // look.
          t.app->state.lastActivity = TimePoint{};
          t.app->state.windowLastSeen = TimePoint{};
        }
        runFor(5s);
      }
      thread.join();
    }
  }

  void start() {
    started = t.clock.now();
    nextLook = started + 5s;
    // A default stop_token never requests stop, so the thread runs until the watch exits.
    // waitForLook(0) returns once the first 5-second sleep has begun.
    thread = std::thread([this] { autoExit(*t.app, {}); });
    waitForLook(0);
  }
  bool exited() const { return t.exitCode != -1; }

  // Moves the fake clock on by d, letting the watch take every look that falls due meanwhile.
  void runFor(Duration d) {
    TimePoint end = t.clock.now() + d;
    // Each pass sets the clock exactly to the next look and waits for the watch to sleep again, so
    // every look sees a multiple of 5 s after start. Any remainder after the last look is added
    // with no look.
    while (!exited() && nextLook <= end) {
      int before = clock.entered;
      t.clock.advance(nextLook - t.clock.now());
      waitForLook(before);
      nextLook += 5s;
    }
    if (end > t.clock.now()) t.clock.advance(end - t.clock.now());
  }

  CountingClock clock;  // declared first: the App in t uses it until t is gone
  TestApp t;
  std::thread thread;
  TimePoint started;
  TimePoint nextLook;
  TimePoint exitedAt{};

 private:
  // Until the watch has slept again after `before` sleeps, or has ended the process.
  void waitForLook(int before) {
    while (clock.entered <= before && !exited()) std::this_thread::yield();
    // The counter rises before the inner sleep starts, so this also waits on the fake clock. It is
    // skipped once the watch has exited and will not sleep again.
    if (!exited()) t.clock.waitForSleepers(1);
  }
};

void windowPolls(App& app) { EXPECT_EQ(call(app, status, "GET", "/local/status").status, 200); }

// Bye puts the window's last sign of life 170 s back, so the window counts as gone after more than
// 10 s. With a look every 5 s, the exit falls within 15 s.
TEST(AutoExit, EndsTenToFifteenSecondsAfterTheWindowSaysBye) {
  Watch w;
  App& app = *w.t.app;
  w.start();
  for (int i = 0; i < 12; ++i) {  // the window polls for a minute
    windowPolls(app);
    w.runFor(5s);
  }
  w.runFor(2s);  // the window goes between two looks of the watch
  EXPECT_EQ(call(app, byeHandler, "POST", "/local/bye").status, 200);
  TimePoint bye = w.t.clock.now();
  w.runFor(10s);
  EXPECT_FALSE(w.exited()) << "still running 10 s after bye";
  w.runFor(5s);
  ASSERT_TRUE(w.exited());
  EXPECT_EQ(w.t.exitCode, 0);
  EXPECT_GT(w.exitedAt - bye, 10s);
  EXPECT_LE(w.exitedAt - bye, 15s);
  EXPECT_NE(logText(w.t).find(" window closed, exiting\n"), std::string::npos);
}

// Each piece refreshes last activity. Exit comes at the first look more than 120 s after the last
// piece.
TEST(AutoExit, KeepsRunningUntilTwoMinutesAfterTheLastPiece) {
  Watch w;
  App& app = *w.t.app;
  w.start();
  std::string id = startFile(app, "movie.mov", 1000);
  w.runFor(1s);
  EXPECT_EQ(call(app, byeHandler, "POST", "/local/bye").status, 200);
  TimePoint last{};
  for (int off = 0; off < 60; ++off) {  // a piece every 3 s, for three minutes
    w.runFor(3s);
    ASSERT_EQ(call(app, putChunk, "PUT", "/p/t/chunk?id=" + id + "&off=" + std::to_string(off), "z").status, 204);
    last = w.t.clock.now();
  }
  EXPECT_FALSE(w.exited()) << "the window is gone, but pieces keep arriving";
  w.runFor(120s);
  EXPECT_FALSE(w.exited()) << "120 s after the last piece";
  w.runFor(5s);
  ASSERT_TRUE(w.exited());
  EXPECT_GT(w.exitedAt - last, 120s);
  EXPECT_LE(w.exitedAt - last, 125s);
}

// The window is marked seen at start. At 180 s the strict limit is not yet passed, so the look at
// 185 s ends it.
TEST(AutoExit, EndsThreeMinutesAfterStartWhenTheWindowNeverPolls) {
  Watch w;
  w.start();
  w.runFor(180s);
  EXPECT_FALSE(w.exited());
  w.runFor(5s);
  ASSERT_TRUE(w.exited());
  EXPECT_EQ(w.exitedAt - w.started, 185s);
  EXPECT_EQ(w.t.exitCode, 0);
}

TEST(AutoExit, AWindowThatKeepsPollingKeepsItRunning) {
  Watch w;
  w.start();
  // Polls every 4.5 s stay well inside the 180 s window limit.
  for (int i = 0; i < 200; ++i) {  // a quarter of an hour of polls every few seconds
    windowPolls(*w.t.app);
    w.runFor(4500ms);
  }
  EXPECT_FALSE(w.exited());
  windowPolls(*w.t.app);
  TimePoint last = w.t.clock.now();
  w.runFor(180s);
  EXPECT_FALSE(w.exited());
  w.runFor(5s);
  ASSERT_TRUE(w.exited()) << "three minutes after the last poll";
  EXPECT_GT(w.exitedAt - last, 180s);
}

}  // namespace
