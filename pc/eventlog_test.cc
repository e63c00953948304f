/*
 * Tests formatEvent's verbs, escaping and cutting, and EventLog's choice of file, whole lines
 * under concurrent logging, line order and flushing when the log is destroyed, and jsonErr's log
 * line. lines() reads a log file into its lines, giving none when the file cannot be read.
 */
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

// Values come from outside (a request path, a phone's report): none may end the line, start a
// false one, or flood the log.
TEST(FormatEvent, EscapesAndCutsValues) {
  struct Row {
    const char* name;
    std::string value;
    std::string want;
  } rows[] = {
      {"a line feed cannot start a false line", "/p/x\n2026-01-01 10:00:00 saved fake.jpg (1 bytes)",
       "/p/x\\n2026-01-01 10:00:00 saved fake.jpg (1 bytes)"},
      {"other control characters", std::string("a\rb\tc\x01" "d\x7f", 8), "a\\rb\\tc\\x01d\\x7f"},
      {"letters of any language stay", "Été.jpg", "Été.jpg"},
      {"a long value is cut", std::string(70000, 'a'), std::string(kLogValueLimit, 'a') + "..."},
      {"cut between characters", "a" + std::string(400, '\xC3').replace(1, 399, std::string(399, '\xA9')), ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string got = formatEvent("error %d: %s", {403, row.value});
    if (!row.want.empty()) EXPECT_EQ(got, "error 403: " + row.want);
    EXPECT_EQ(got.find('\n'), std::string::npos);
    // 11 is the length of "error 403: ", then at most kLogValueLimit bytes of the value and "...".
    EXPECT_LE(got.size(), 11 + kLogValueLimit + 3);
  }
  std::string accents;
  // 200 two-byte characters make 400 bytes; the cut at 300 falls between two characters.
  for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";
  std::string cut = formatEvent("%s", {accents});
  EXPECT_EQ(cut, accents.substr(0, kLogValueLimit) + "...");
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
  // With the drive gone, "two" goes to the settings folder. Removing the drive also erased the
  // line "one", so the recreated drive's log holds only "three", under its "Pelorin" subfolder.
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
  // Values of 3000 bytes are cut on every line; the check below shows that lines from the two
  // threads never mix, whether logged with logf or logLater.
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
    // The timestamp "YYYY-MM-DD HH:MM:SS " is 20 characters.
    std::string text = line.substr(20);  // each value cut to the bound
    ASSERT_TRUE(text == a.substr(0, kLogValueLimit) + "..." || text == b.substr(0, kLogValueLimit) + "...")
        << line.substr(0, 60);
  }
}

TEST(EventLog, LinesComeOutInTheOrderRaisedAndAreAllWrittenAtTheEnd) {
  TestApp t;
  fs::path file = t.place().root / "Pelorin log.txt";
  for (int i = 0; i < 300; ++i) {
    // Every 50th line waits to be written; the rest are only queued, and the order must still
    // hold.
    if (i % 50 == 0) t.app->log.logf("line %d", i);
    else t.app->log.logLater("line %d", i);
  }
  // Destroying the app destroys the log, whose destructor must write every queued line before the
  // file is read.
  t.app.reset();  // the log goes away with lines still queued
  auto l = lines(file);
  ASSERT_EQ(l.size(), 300u);
  for (int i = 0; i < 300; ++i) ASSERT_EQ(l[i].substr(20), "line " + std::to_string(i)) << i;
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
