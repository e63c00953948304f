#include "common/fsutil.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace {

// Renaming never replaces: a name already taken (by a file or a folder) is left as it was and
// reported; a free one takes the file whole and the old name is gone.
TEST(RenameNoReplace, MovesOntoAFreeNameAndNeverOverAnother) {
  struct Row {
    const char* name;
    const char* already;  // what is at the target first: nullptr nothing, "dir" a folder, else a file's text
    bool moves;
  };
  const Row rows[] = {
      {"free name", nullptr, true},
      {"a file there", "older", false},
      {"an empty file there", "", false},
      {"a folder there", "dir", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    fs::path from = dir.path() / "new.jpg", to = dir.path() / "taken.jpg";
    ASSERT_TRUE(writeFileAtomic(from, "fresh bytes", fs::perms(0644)));
    if (row.already && std::string_view(row.already) == "dir") {
      fs::create_directory(to);
    } else if (row.already) {
      ASSERT_TRUE(writeFileAtomic(to, row.already, fs::perms(0644)));
    }
    bool exists = row.moves;  // the opposite of the answer: the call must set it
    auto r = renameNoReplace(from, to, &exists);
    EXPECT_EQ(r.has_value(), row.moves);
    EXPECT_EQ(exists, !row.moves);
    if (row.moves) {
      EXPECT_FALSE(fs::exists(from));
      EXPECT_EQ(readFileText(to).value_or("ERR"), "fresh bytes");
    } else {
      EXPECT_EQ(readFileText(from).value_or("ERR"), "fresh bytes");
      if (std::string_view(row.already) == "dir") {
        EXPECT_TRUE(fs::is_directory(to));
      } else {
        EXPECT_EQ(readFileText(to).value_or("ERR"), row.already);
      }
    }
  }
}

TEST(RenameNoReplace, AMissingSourceIsAnErrorThatTakesNoName) {
  TempDir dir;
  bool exists = true;
  EXPECT_FALSE(renameNoReplace(dir.path() / "gone", dir.path() / "to", &exists));
  EXPECT_FALSE(exists);
  EXPECT_FALSE(fs::exists(dir.path() / "to"));
}

// Modification times keep their milliseconds, and round down (also before 1970) to the second.
TEST(FileMtime, MillisecondsAndSeconds) {
  struct Row {
    int64_t ms, seconds;
  };
  const Row rows[] = {
      {1'600'000'000'123, 1'600'000'000}, {1'600'000'000'999, 1'600'000'000}, {1'600'000'000'000, 1'600'000'000},
      {1, 0},                             {-1'500, -2},                       {-1'000, -1},
  };
  TempDir dir;
  fs::path f = dir.path() / "a.jpg";
  ASSERT_TRUE(writeFileAtomic(f, "x", fs::perms(0644)));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.ms);
    ASSERT_TRUE(setFileTimesMs(f, row.ms));
    EXPECT_EQ(fileMtimeMs(f), row.ms);
    EXPECT_EQ(fileMtimeUnix(f), row.seconds);
  }
  EXPECT_EQ(fileMtimeMs(dir.path() / "none"), std::nullopt);
}

}  // namespace
