#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>

#include "common/fsutil.h"
#include "common/reply.h"
#include "pc/eventlog.h"
#include "tests/support/test_app.h"

namespace {

std::vector<std::string> lines(const fs::path& p) {
  std::vector<std::string> out;
  std::istringstream in(readFileText(p).value_or(""));
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

TEST(FormatEvent, FillsPrintfStyleVerbs) {
  EXPECT_EQ(formatEvent("saved %s (%d bytes)", {"a/b.jpg", 12}), "saved a/b.jpg (12 bytes)");
  EXPECT_EQ(formatEvent("failed: %v / %w", {Error{"disk full"}, "x"}), "failed: disk full / x");
  EXPECT_EQ(formatEvent("100%% of %s", {"it"}), "100% of it");
}

TEST(EventLog, WritesStampedLinesIntoTheSavePlace) {
  TestApp t;
  t.app->log.logf("saved %s (%d bytes)", "x.jpg", 5);
  auto l = lines(t.place().root / "Pelorin log.txt");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(std::regex_match(l[0], std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d saved x\.jpg \(5 bytes\))"))) << l[0];
}

TEST(EventLog, GoesToTheSettingsFolderWhileThePlaceIsUnplugged) {
  TestApp t;
  fs::path drive = t.dir.path() / "drive";
  fs::create_directories(drive);
  {
    std::lock_guard lock(t.app->state.mu);
    setPlace(*t.app, toUtf8(drive));
  }
  t.app->log.logf("one");
  fs::remove_all(drive);
  t.app->log.logf("two");
  fs::create_directories(drive);
  t.app->log.logf("three");
  auto inPlace = lines(drive / "Pelorin" / "Pelorin log.txt");
  auto inSettings = lines(t.settings() / "Pelorin log.txt");
  ASSERT_EQ(inPlace.size(), 1u);
  EXPECT_TRUE(inPlace[0].ends_with(" three"));
  ASSERT_EQ(inSettings.size(), 1u);
  EXPECT_TRUE(inSettings[0].ends_with(" two"));
}

TEST(EventLog, ConcurrentEventsGiveWholeLines) {
  TestApp t;
  std::string a(3000, 'a'), b(3000, 'b');
  std::thread t1([&] {
    for (int i = 0; i < 200; ++i) t.app->log.logf("%s", a);
  });
  std::thread t2([&] {
    for (int i = 0; i < 200; ++i) t.app->log.logLater("%s", b);
  });
  t1.join();
  t2.join();
  t.app->log.drain();
  auto l = lines(t.place().root / "Pelorin log.txt");
  ASSERT_EQ(l.size(), 400u);
  for (const auto& line : l) {
    std::string text = line.substr(20);
    ASSERT_TRUE(text == a || text == b) << line.substr(0, 60);
  }
}

TEST(JsonErr, LogsTheErrorAndAnswersIt) {
  TestApp t;
  http::Response res;
  jsonErr(*t.app, res, 400, "piece too big");
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"piece too big\"}\n");
  EXPECT_EQ(res.header("Content-Type"), "");
  auto l = lines(t.place().root / "Pelorin log.txt");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_TRUE(l[0].ends_with(" error 400: piece too big"));
}

}  // namespace
