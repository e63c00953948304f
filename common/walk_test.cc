/*
 * Builds small trees in a temporary folder, walks them and compares the entries met against the
 * expected sequence, one "kind depth path" line each. The tests cover order, link handling, the
 * visit's say over descending, and folders that cannot be read.
 */
#include "common/walk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// "kind depth parentRel+name" for every entry met, in order.
std::vector<std::string> walkLines(const fs::path& root, WalkOrder order,
                                   const std::function<bool(const WalkEntry&)>& descend = nullptr) {
  std::vector<std::string> lines;
  walkTree(
      root,
      [&](const WalkEntry& w) {
        // The status is the entry's own, so a link to a folder is reported as a link.
        const char* kind = fs::is_symlink(w.status) ? "link" : fs::is_directory(w.status) ? "dir" : "file";
        lines.push_back(std::string(kind) + " " + std::to_string(w.depth) + " " + std::string(w.parentRel) +
                        std::string(w.name));
        // Without a descend callback, every folder is walked into.
        return descend ? descend(w) : true;
      },
      order);
  return lines;
}

TEST(WalkTree, DepthFirstInNameOrderWithoutFollowingLinks) {
  TempDir dir;
  fs::path root = dir.path() / "root";
  fs::create_directories(root / "b" / "inner");
  touch(root / "b" / "inner" / "deep.jpg");
  touch(root / "b" / "Z.jpg");
  touch(root / "a.jpg");
  touch(root / "B.jpg");
  touch(root / "\xc3\xa9t\xc3\xa9.jpg");
  fs::create_directories(dir.path() / "outside");
  touch(dir.path() / "outside" / "secret.jpg");
  fs::create_directory_symlink(dir.path() / "outside", root / "c-link");
  fs::create_symlink(dir.path() / "nowhere", root / "dangling");

  // Names are compared byte for byte: capitals before small letters, multi-byte letters last.
  const std::vector<std::string> want = {
      "file 0 B.jpg",   "file 0 a.jpg",          "dir 0 b",          "file 1 b/Z.jpg", "dir 1 b/inner",
      "file 2 b/inner/deep.jpg", "link 0 c-link", "link 0 dangling", "file 0 \xc3\xa9t\xc3\xa9.jpg"};
  // c-link points at a folder holding secret.jpg, which must not appear. The dangling link still
  // appears, since only its own status is read. All three orders must give this same list for
  // these names.
  for (auto order : {WalkOrder::Native, WalkOrder::Utf8, WalkOrder::Path})
    EXPECT_EQ(walkLines(root, order), want) << static_cast<int>(order);
}

TEST(WalkTree, TheVisitDecidesWhichFoldersAreWalkedInto) {
  TempDir dir;
  fs::create_directories(dir.path() / "keep" / "sub");
  fs::create_directories(dir.path() / "skip" / "sub");
  touch(dir.path() / "keep" / "sub" / "1.jpg");
  touch(dir.path() / "skip" / "2.jpg");
  // "skip" itself is still listed, but nothing inside it is.
  auto lines = walkLines(dir.path(), WalkOrder::Native, [](const WalkEntry& w) { return w.name != "skip"; });
  EXPECT_EQ(lines, (std::vector<std::string>{"dir 0 keep", "dir 1 keep/sub", "file 2 keep/sub/1.jpg", "dir 0 skip"}));
}

TEST(WalkTree, AFolderThatCannotBeReadCountsAsEmpty) {
  struct Case {
    const char* what;
    bool root;  // the walk's own root rather than a folder inside it
  };
  for (auto c : {Case{"missing root", true}, Case{"folder gone before it is read", false}}) {
    TempDir dir;
    fs::create_directories(dir.path() / "a");
    touch(dir.path() / "a" / "1.jpg");
    touch(dir.path() / "b.jpg");
    if (c.root) {
      EXPECT_TRUE(walkLines(dir.path() / "missing", WalkOrder::Utf8).empty()) << c.what;
      continue;
    }
    auto lines = walkLines(dir.path(), WalkOrder::Utf8, [&](const WalkEntry& w) {
      // Deleting "a" during its own visit leaves nothing to open, so the walk lists "a", finds no
      // contents and goes on to b.jpg.
      if (w.name == "a") fs::remove_all(w.entry.path());
      return true;
    });
    EXPECT_EQ(lines, (std::vector<std::string>{"dir 0 a", "file 0 b.jpg"})) << c.what;
  }
}

TEST(WalkTree, AFolderWithoutReadPermissionCountsAsEmpty) {
  // Permission bits do not stop root from reading, so for root the locked folder would not come
  // out empty.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not hold for root";
  TempDir dir;
  fs::create_directories(dir.path() / "locked");
  touch(dir.path() / "locked" / "1.jpg");
  touch(dir.path() / "z.jpg");
  ::chmod((dir.path() / "locked").c_str(), 0);
  auto lines = walkLines(dir.path(), WalkOrder::Path);
  ::chmod((dir.path() / "locked").c_str(), 0755);
  EXPECT_EQ(lines, (std::vector<std::string>{"dir 0 locked", "file 0 z.jpg"}));
}

}  // namespace
