/*
 * Tests moveToTrash against the freedesktop trash layout. The first test uses the home trash: it
 * checks clashing names, the written info file and a missing file. The second test checks that a
 * file on another mount goes to that mount's own .Trash-$uid.
 */
#include "wendrel/trash.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "common/fsutil.h"

namespace wendrel {
namespace {

namespace fs = std::filesystem;

TEST(Trash, InfoFirstThenTheFileUnderAFreeName) {
  char tmpl[] = "/tmp/wendrel-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data";
  fs::create_directories(t / "Pictures" / "a b");
  for (const char* n : {"Pictures/a b/x.jpg", "Pictures/x.jpg"}) std::ofstream(t / n) << n;

  // Both files are named x.jpg, so the second must receive a free name in the trash.
  ASSERT_TRUE(moveToTrash(t / "Pictures" / "a b" / "x.jpg", data));
  ASSERT_TRUE(moveToTrash(t / "Pictures" / "x.jpg", data));
  EXPECT_FALSE(fs::exists(t / "Pictures" / "x.jpg"));
  fs::path trash = data / "Trash";
  EXPECT_EQ(*readFileText(trash / "files" / "x.jpg"), "Pictures/a b/x.jpg");
  // The clash is resolved by inserting ".2" before the extension.
  EXPECT_EQ(*readFileText(trash / "files" / "x.2.jpg"), "Pictures/x.jpg");
  auto info = *readFileText(trash / "info" / "x.jpg.trashinfo");
  // Path holds the absolute path with the space percent-encoded as %20.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + toUtf8(t) + "/Pictures/a%20b/x.jpg\nDeletionDate=")) << info;
  EXPECT_TRUE(fs::exists(trash / "info" / "x.2.jpg.trashinfo"));

  auto missing = moveToTrash(t / "nothing.jpg", data);
  ASSERT_FALSE(missing);
  // The failed call must leave no stray info file, so the count stays at 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(trash / "info"), fs::directory_iterator()), 2);
  fs::remove_all(t);
}

// A file on another file system goes to that file system's own trash at the top of its mount,
// never copied across into the home trash.
TEST(Trash, AnotherMountHasItsOwnTrash) {
  struct stat a{}, b{};
  // The test needs /dev/shm on a different device than /tmp, and writable.
  if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  char homeTmpl[] = "/tmp/wendrel-trash-XXXXXX";
  fs::path data = fs::path(::mkdtemp(homeTmpl)) / "data";
  char otherTmpl[] = "/dev/shm/wendrel-trash-XXXXXX";
  fs::path other = ::mkdtemp(otherTmpl);
  std::ofstream(other / "far.jpg") << "far";
  ASSERT_TRUE(moveToTrash(other / "far.jpg", data));
  fs::path own = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  // On a mount's own trash, Path is relative to the mount top, not absolute.
  fs::path rel = other.lexically_relative("/dev/shm") / "far.jpg";
  bool found = false;
  for (const auto& e : fs::directory_iterator(own / "info")) {
    auto info = readFileText(e.path());
    if (!info || info->find("Path=" + toUtf8(rel) + "\n") == std::string::npos) continue;
    found = true;
    // The stem of "far.jpg.trashinfo" is "far.jpg", the entry's name under files.
    fs::path moved = own / "files" / e.path().stem();
    EXPECT_EQ(*readFileText(moved), "far");
    // Only this test's entries are removed, because the mount's trash is shared.
    fs::remove(moved);
    fs::remove(e.path());
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(data / "Trash" / "files" / "far.jpg"));
  fs::remove_all(other);
  fs::remove_all(data.parent_path());
}

}  // namespace
}  // namespace wendrel
