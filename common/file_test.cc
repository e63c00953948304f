/*
 * Tests File and writeFileAtomic on POSIX. The first test checks that claiming more space than a
 * small mounted drive holds fails with NoSpace and leaves the old size. The second checks that
 * open reports the right kinds and that Append keeps writing at the end across reopenings. The
 * third checks that a secret written with owner-only rights is never open to group or others at
 * any moment while it is written.
 */
#include "common/file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/fsutil.h"
#include "tests/support/small_drive.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(File, ClaimingMoreThanTheDriveHoldsIsNoSpace) {
  TempDir dir;
  // 0: NoSpace and nothing kept; 1: claimed anyway (a file full of holes); 2: another error.
  auto code = inOwnMountSpace([&] {
    // The drive holds 1 MiB, so the 4 MiB claim below cannot fit; kNoSmallDrive is returned when
    // the drive cannot be mounted.
    if (!mountSmallDrive(dir.path() / "drive", 1 << 20)) return kNoSmallDrive;
    auto f = File::open(dir.path() / "drive" / "big.partial", File::Mode::ReadWriteTruncate);
    if (!f) return 2;
    auto r = (*f)->setLength(4 << 20);
    if (r) return 1;
    if (r.error().kind != ErrorKind::NoSpace) return 2;
    // A failed claim must leave the length at 0, not at whatever part was claimed.
    if ((*f)->size().value_or(-1) != 0) return 3;
    // A 64 KiB claim must still succeed afterwards, showing the drive was not left full.
    return (*f)->setLength(64 << 10) && (*f)->size().value_or(-1) == (64 << 10) ? 0 : 4;
  });
  // An empty result means the lambda could not run in its own mount namespace, so the test is
  // skipped.
  if (!code) GTEST_SKIP() << "no mount namespace for a small drive here";
  EXPECT_EQ(*code, 0);
}

TEST(File, ErrorsCarryTheirKind) {
  TempDir dir;
  EXPECT_EQ(File::open(dir.path() / "none", File::Mode::Read).error().kind, ErrorKind::NotFound);
  ASSERT_TRUE(File::open(dir.path() / "one", File::Mode::CreateNew));
  EXPECT_EQ(File::open(dir.path() / "one", File::Mode::CreateNew).error().kind, ErrorKind::Exists);
  auto log = File::open(dir.path() / "log", File::Mode::Append);
  ASSERT_TRUE(log);
  ASSERT_TRUE((*log)->append("a\n"));
  // Reopening in Append mode must keep the first line and write after it.
  log = File::open(dir.path() / "log", File::Mode::Append);
  ASSERT_TRUE((*log)->append("b\n"));
  EXPECT_EQ(readFileText(dir.path() / "log").value_or(""), "a\nb\n");
}

TEST(WriteFileAtomic, ASecretIsNeverReadableByOthers) {
  TempDir dir;
  fs::path p = dir.path() / "code.txt";
  fs::path tmp = dir.path() / "code.txt.new";
  // A umask of 0 means the file's rights come only from the perms passed in; the old umask is
  // restored after the write.
  mode_t old = umask(0);
  std::atomic<bool> done{false};
  std::atomic<unsigned> widest{0};
  // Watches the file while it is written: big enough that a window between writing and
  // restricting it would be seen.
  std::thread watch([&] {
    while (!done) {
      struct stat st{};
      for (const fs::path& f : {tmp, p})
        if (stat(f.c_str(), &st) == 0) widest |= st.st_mode & 0077;
    }
  });
  // 64 MiB makes the write last long enough for the watcher to catch any moment when the rights
  // are wider.
  std::string secret(64 << 20, 's');
  auto r = writeFileAtomic(p, secret, fs::perms::owner_read | fs::perms::owner_write);
  done = true;
  watch.join();
  umask(old);
  ASSERT_TRUE(r) << r.error().text;
  EXPECT_EQ(widest, 0u) << "group or others could open it for a while";
  struct stat st{};
  ASSERT_EQ(stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(readFileText(p)->size(), secret.size());
}

}  // namespace
