/*
 * Checks the save-place rules: how a chosen folder becomes root and day, the 50 MiB reserve in
 * roomFor, and a missing chosen folder reported before free space. It also checks that loading the
 * saved choice trims surrounding spaces and that setPlace drops the old have-set.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/fsutil.h"
#include "pc/arrive/place.h"
#include "tests/support/test_app.h"

namespace {

TEST(MakePlace, ChoosesTheSavePlace) {
  struct Row {
    const char* chosen;
    const char* root;
  } rows[] = {
      {"", "/home/ann/Pictures/Pelorin"},
      {"/media/E/Photos", "/media/E/Photos/Pelorin"},
      {"/media/E/pelorin", "/media/E/pelorin"},
      {"/media/E/PELORIN/", "/media/E/PELORIN/"},
  };
  // Noon keeps the local date unchanged in zones within twelve hours of UTC, since makePlace names
  // the day by local time.
  TimePoint day = std::chrono::sys_days(std::chrono::year_month_day{std::chrono::year(2026), std::chrono::month(3),
                                                                    std::chrono::day(7)}) +
                  std::chrono::hours(12);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.chosen);
    Place p = makePlace(row.chosen, "/home/ann", day);
    EXPECT_EQ(p.root, fs::path(row.root));
    EXPECT_EQ(p.day, fs::path(row.root) / "2026-03-07");
    EXPECT_EQ(p.chosen, fs::path(row.chosen));
  }
}

TEST(RoomFor, KeepsFiftyMebibytesFree) {
  TestApp t;
  constexpr uint64_t reserve = 50ull << 20;
  t.free = reserve;
  // With exactly the reserve free, one byte needs one byte more than is free and is refused; one
  // extra free byte is enough.
  EXPECT_NE(roomFor(*t.app, 1), "") << "exactly 50 MiB free refuses one byte";
  EXPECT_NE(roomFor(*t.app, 1).find("is full"), std::string::npos);
  t.free = reserve + 1;
  EXPECT_EQ(roomFor(*t.app, 1), "");
  t.free = std::nullopt;
  EXPECT_EQ(roomFor(*t.app, 1ll << 50), "") << "no answer from the system means room";
}

TEST(RoomFor, MissingChosenFolderIsAProblemForAnySize) {
  TestApp t;
  fs::path gone = t.dir.path() / "unplugged";
  {
    std::lock_guard lock(t.app->state.mu);
    setPlace(*t.app, toUtf8(gone));
  }
  std::string problem = placeProblem(t.place());
  EXPECT_NE(problem.find("The place you chose for your photos (" + toUtf8(gone) + ") can't be found."), std::string::npos);
  t.free = 1ull << 40;
  // Even a zero-byte file with a terabyte free gets the missing-folder text, because roomFor asks
  // placeProblem first.
  EXPECT_EQ(roomFor(*t.app, 0), problem);
  fs::create_directories(gone);
  // Creating the chosen folder clears the problem, even though the Pelorin folder inside it still
  // does not exist.
  EXPECT_EQ(placeProblem(t.place()), "");
}

TEST(LoadPlace, ReadsTheSavedChoiceTrimmed) {
  TestApp t;
  fs::create_directories(t.settings());
  fs::path chosen = t.dir.path() / "Ext";
  std::ofstream(t.settings() / "save-place.txt") << "  " << toUtf8(chosen) << "\n";
  loadPlace(*t.app);
  EXPECT_EQ(t.place().root, chosen / "Pelorin");
}

TEST(SetPlace, ForgetsTheHaveSetOfTheOldPlace) {
  TestApp t;
  std::lock_guard lock(t.app->state.mu);
  t.app->state.haveSet.emplace();
  t.app->state.haveSet->insert("a.jpg|1");
  setPlace(*t.app, toUtf8(t.dir.path()));
  EXPECT_FALSE(t.app->state.haveSet.has_value());
}

}  // namespace
