/*
 * Tests moveToTrash and moveAllToTrash on throwaway folders: numbered names for clashes, info file
 * text and percent-encoding, the trash at the top of another mount, owner-only trash folders, and
 * error reporting across many files. Each test makes its own temporary tree and removes it at the
 * end. The tests on a second file system either use /dev/shm or mount a tmpfs. They skip when the
 * system has no such file system or refuses the mount. Cases that need to chown to another user
 * are reported as skipped when that is refused.
 */
#include "common/platform/trash.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "common/fsutil.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

// The real clock's time, for tests that do not look at the deletion date.
Result<void> moveToTrash(const fs::path& file, const fs::path& dataHome) {
  return platform::moveToTrash(file, dataHome, realClock().now());
}

// 2020-05-01 12:34:56 UTC.
TimePoint aDate() {
  // Built on sys_days, so this is a UTC time; moveInto writes local time, so the expected text
  // matches only when the local zone is UTC.
  return std::chrono::sys_days(std::chrono::year(2020) / 5 / 1) + std::chrono::hours(12) + std::chrono::minutes(34) +
         std::chrono::seconds(56);
}

TEST(Trash, InfoFirstThenTheFileUnderAFreeName) {
  char tmpl[] = "/tmp/wendrel-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data";
  fs::create_directories(t / "Pictures" / "a b");
  // Each file holds its own relative name, so the test can tell which source landed under which
  // trash name.
  for (const char* n : {"Pictures/a b/x.jpg", "Pictures/x.jpg"}) std::ofstream(t / n) << n;

  ASSERT_TRUE(moveToTrash(t / "Pictures" / "a b" / "x.jpg", data));
  // The same base name again: moveInto finds x.jpg.trashinfo taken and claims n=2, giving stem +
  // ".2" + extension, that is x.2.jpg.
  ASSERT_TRUE(moveToTrash(t / "Pictures" / "x.jpg", data));
  EXPECT_FALSE(fs::exists(t / "Pictures" / "x.jpg"));
  fs::path trash = data / "Trash";
  EXPECT_EQ(*readFileText(trash / "files" / "x.jpg"), "Pictures/a b/x.jpg");
  EXPECT_EQ(*readFileText(trash / "files" / "x.2.jpg"), "Pictures/x.jpg");
  auto info = *readFileText(trash / "info" / "x.jpg.trashinfo");
  // The space in "a b" is percent-encoded while the slashes stay, since encodePath keeps "/" as it
  // is.
  EXPECT_TRUE(info.starts_with("[Trash Info]\nPath=" + toUtf8(t) + "/Pictures/a%20b/x.jpg\nDeletionDate=")) << info;
  EXPECT_TRUE(fs::exists(trash / "info" / "x.2.jpg.trashinfo"));

  // A missing file fails at lstat before any info file is made, so info/ still holds exactly the
  // two entries counted below.
  auto missing = moveToTrash(t / "nothing.jpg", data);
  ASSERT_FALSE(missing);
  EXPECT_EQ(std::distance(fs::directory_iterator(trash / "info"), fs::directory_iterator()), 2);
  fs::remove_all(t);
}

// A file on another file system goes to that file system's own trash at the top of its mount,
// never copied across into the home trash.
TEST(Trash, AnotherMountHasItsOwnTrash) {
  struct stat a{}, b{};
  // Both stat calls must succeed, the devices must differ and /dev/shm must be writable, or the
  // test cannot show a move that crosses file systems.
  if (::stat("/tmp", &a) != 0 || ::stat("/dev/shm", &b) != 0 || a.st_dev == b.st_dev || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no second writable file system at /dev/shm";
  char homeTmpl[] = "/tmp/wendrel-trash-XXXXXX";
  fs::path data = fs::path(::mkdtemp(homeTmpl)) / "data";
  char otherTmpl[] = "/dev/shm/wendrel-trash-XXXXXX";
  fs::path other = ::mkdtemp(otherTmpl);
  std::ofstream(other / "far.jpg") << "far";
  ASSERT_TRUE(moveToTrash(other / "far.jpg", data));
  fs::path own = fs::path("/dev/shm") / (".Trash-" + std::to_string(::getuid()));
  fs::path rel = other.lexically_relative("/dev/shm") / "far.jpg";
  bool found = false;
  // The trash at /dev/shm may hold entries from other runs, so each info file is searched for this
  // file's path relative to the mount top; the matching entry's stem (its name without .trashinfo)
  // is the moved file's name.
  for (const auto& e : fs::directory_iterator(own / "info")) {
    auto info = readFileText(e.path());
    if (!info || info->find("Path=" + toUtf8(rel) + "\n") == std::string::npos) continue;
    found = true;
    fs::path moved = own / "files" / e.path().stem();
    EXPECT_EQ(*readFileText(moved), "far");
    // Only this run's entries are removed, since the trash folder at /dev/shm outlives the test.
    fs::remove(moved);
    fs::remove(e.path());
  }
  EXPECT_TRUE(found);
  EXPECT_FALSE(fs::exists(data / "Trash" / "files" / "far.jpg"));
  fs::remove_all(other);
  fs::remove_all(data.parent_path());
}

TEST(Trash, FreedesktopHomeTrashNeverOverwrites) {
  // The process id in the folder name keeps parallel runs in one working directory apart.
  fs::path root = fs::current_path() / ("trash-" + std::to_string(::getpid()));
  fs::create_directories(root / "files");
  for (int i = 0; i < 2; i++) {
    std::ofstream(root / "files" / "a b.jpg") << "v" << i;
    // Time zero, passed twice for the same name; the second move must take "a b.2.jpg" rather than
    // replace the first.
    ASSERT_TRUE(platform::moveToTrash(root / "files" / "a b.jpg", root / "data", TimePoint(std::chrono::seconds(0))));
  }
  EXPECT_FALSE(fs::exists(root / "files" / "a b.jpg"));
  EXPECT_TRUE(fs::exists(root / "data/Trash/files/a b.jpg"));
  EXPECT_TRUE(fs::exists(root / "data/Trash/files/a b.2.jpg"));
  std::ifstream info(root / "data/Trash/info/a b.jpg.trashinfo");
  std::string text((std::istreambuf_iterator<char>(info)), {});
  EXPECT_NE(text.find("Path=" + (root / "files").string() + "/a%20b.jpg\n"), std::string::npos);
  EXPECT_NE(text.find("DeletionDate=1970-01-01T00:00:00\n"), std::string::npos);
  EXPECT_FALSE(platform::moveToTrash(root / "files" / "missing.jpg", root / "data", realClock().now()));
  // A refused move leaves no info file behind, because lstat fails before moveInto runs.
  EXPECT_FALSE(fs::exists(root / "data/Trash/info/missing.jpg.trashinfo"));
  fs::remove_all(root);
}

TEST(Trash, DeletionDateIsTheGivenTimeAndTheHomeTrashIsPrivate) {
  char tmpl[] = "/tmp/pelorin-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data";
  fs::create_directories(data / "Trash");
  // A home trash left open to others: moveToTrash must chmod it back to 0700, and files/ and info/
  // are made by ready with 0700.
  fs::permissions(data / "Trash", fs::perms(0755));
  std::ofstream(t / "a.jpg") << "a";
  ASSERT_TRUE(platform::moveToTrash(t / "a.jpg", data, aDate()));
  auto info = *readFileText(data / "Trash" / "info" / "a.jpg.trashinfo");
  EXPECT_EQ(info, "[Trash Info]\nPath=" + toUtf8(t) + "/a.jpg\nDeletionDate=2020-05-01T12:34:56\n");  // TZ=UTC
  for (const char* d : {"", "files", "info"})
    EXPECT_EQ(fs::status(data / "Trash" / d).permissions() & fs::perms::all, fs::perms::owner_all) << d;
  fs::remove_all(t);
}

TEST(Trash, EveryFileIsTriedAndTheLastErrorNamesItsFile) {
  char tmpl[] = "/tmp/pelorin-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data";
  for (const char* n : {"a.jpg", "c.jpg"}) std::ofstream(t / n) << n;
  // The missing file sits in the middle; the last file still moves, and because moveAllToTrash
  // only overwrites its result on failure, the error kept is the missing file's NotFound.
  auto r = moveAllToTrash({t / "a.jpg", t / "missing.jpg", t / "c.jpg"}, data, realClock().now());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text.find("missing.jpg"), std::string::npos) << r.error().text;
  EXPECT_EQ(r.error().kind, ErrorKind::NotFound);
  EXPECT_FALSE(fs::exists(t / "a.jpg"));
  EXPECT_FALSE(fs::exists(t / "c.jpg"));
  EXPECT_EQ(*readFileText(data / "Trash" / "files" / "c.jpg"), "c.jpg");
  // An empty list never enters the loop and returns the default Result, which must count as
  // success.
  EXPECT_TRUE(moveAllToTrash({}, data, realClock().now()));
  fs::remove_all(t);
}

// On another file system: the administrator's shared .Trash (a sticky folder) holds one folder
// per user; else the user's own .Trash-UID. A folder of another user is never used.
TEST(Trash, WhichTrashOfAnotherMount) {
  char tmpl[] = "/tmp/pelorin-trash-XXXXXX";
  fs::path t = ::mkdtemp(tmpl);
  fs::path data = t / "data", top = t / "other";
  fs::create_directories(top);
  // A private tmpfs at top gives a known mount top; mounting usually needs administrator rights,
  // hence the skip.
  if (::mount("tmpfs", top.c_str(), "tmpfs", 0, "size=8m") != 0) {
    fs::remove_all(t);
    GTEST_SKIP() << "tmpfs cannot be mounted here";
  }
  // The destructor detaches the mount and removes the tree even when an ASSERT leaves the test
  // early.
  struct Unmount {
    fs::path top, t;
    ~Unmount() {
      ::umount2(top.c_str(), MNT_DETACH);
      fs::remove_all(t);
    }
  } unmount{top, t};
  // Any uid other than this user's; chown to it is refused without privilege, and that case's
  // setUp then returns false.
  uid_t me = ::getuid(), other = me + 1;
  std::string uid = std::to_string(me);
  fs::path shared = top / ".Trash", mine = shared / uid, own = top / (".Trash-" + uid);
  struct Case {
    const char* name;
    std::function<bool()> setUp;  // false: this system cannot set the case up
    fs::path want;                 // the trash the file lands in; empty: refused
  } cases[] = {
      {"nothing yet", [] { return true; }, own},
      {"shared sticky .Trash", [&] { return fs::create_directory(shared) && ::chmod(shared.c_str(), 01777) == 0; }, mine},
      {"shared .Trash without the sticky bit", [&] { return fs::create_directory(shared) && ::chmod(shared.c_str(), 0777) == 0; }, own},
      {"shared .Trash as a link", [&] {
         // .Trash is a symbolic link to a sticky folder; lstat sees a link rather than a
         // directory, so the shared trash is passed over for .Trash-UID.
         fs::create_directory(top / "elsewhere");
         ::chmod((top / "elsewhere").c_str(), 01777);
         fs::create_directory_symlink(top / "elsewhere", shared);
         return true;
       }, own},
      {"this user's folder in .Trash is another user's", [&] {
         // ready checks the owner of this user's folder inside .Trash; owned by someone else it
         // fails, and the move falls back to .Trash-UID.
         return fs::create_directory(shared) && ::chmod(shared.c_str(), 01777) == 0 && fs::create_directory(mine) &&
                ::chown(mine.c_str(), other, other) == 0;
       }, own},
      {".Trash-UID is another user's", [&] { return fs::create_directory(own) && ::chown(own.c_str(), other, other) == 0; },
       fs::path()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case starts from an empty mount, including removal of trash folders an earlier case
    // made.
    for (const auto& e : fs::directory_iterator(top)) fs::remove_all(e.path());
    if (!c.setUp()) {
      std::printf("skipped: %s (needs to act as another user)\n", c.name);
      continue;
    }
    fs::create_directories(top / "f");
    std::ofstream(top / "f" / "x.jpg") << "x";
    auto r = platform::moveToTrash(top / "f" / "x.jpg", data, aDate());
    // With .Trash-UID owned by another user and the home trash on another device, moveToTrash has
    // nowhere left and must leave the file in place.
    if (c.want.empty()) {
      EXPECT_FALSE(r);
      EXPECT_EQ(*readFileText(top / "f" / "x.jpg"), "x");
      continue;
    }
    ASSERT_TRUE(r) << r.error().text;
    // The Path line below is relative to the mount top, "f/x.jpg", not the absolute path.
    EXPECT_EQ(*readFileText(c.want / "files" / "x.jpg"), "x");
    EXPECT_EQ(*readFileText(c.want / "info" / "x.jpg.trashinfo"),
              "[Trash Info]\nPath=f/x.jpg\nDeletionDate=2020-05-01T12:34:56\n");  // from the top of the mount
    // Whichever trash was chosen, its folder must end up readable and writable by its owner alone.
    EXPECT_EQ(fs::status(c.want).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(data / "Trash" / "files" / "x.jpg"));
  }
}

}  // namespace
}  // namespace platform
