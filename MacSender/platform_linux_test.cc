#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "MacSender/platform.h"
#include "common/fsutil.h"
#include "tests/support/env_var.h"
#include "tests/support/temp_dir.h"

namespace mac {
namespace {

namespace fs = std::filesystem;

// A process counts as running when signal 0 reaches it, or when it fails for any reason other than
// no such process (such as no permission).
bool running(int pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

TEST(LinuxPlatform, AddressFileTrashAndNoPhotos) {
  TempDir t;
  EnvVar config("XDG_CONFIG_HOME", (t.path() / "config").string()), data("XDG_DATA_HOME", (t.path() / "data").string());
  auto sys = systemPlatform(t.path() / "Pelorin.app", t.path());
  ASSERT_NE(sys->photos(), nullptr);
  EXPECT_FALSE(sys->photos()->available());
  EXPECT_EQ(sys->foundAddress(), std::nullopt);
  EXPECT_EQ(sys->loadAddress(), std::nullopt);
  sys->saveAddress("10.0.0.2:8765/123456");
  EXPECT_EQ(readFileText(t.path() / "config" / "Pelorin for Mac" / "address.txt"), "10.0.0.2:8765/123456\n");
  EXPECT_EQ(sys->loadAddress(), "10.0.0.2:8765/123456");

  std::ofstream(t.path() / "a.jpg") << "a";
  ASSERT_TRUE(sys->trash(t.path() / "a.jpg"));
  EXPECT_FALSE(fs::exists(t.path() / "a.jpg"));
  EXPECT_EQ(readFileText(t.path() / "data" / "Trash" / "files" / "a.jpg"), "a");
  // Trashing a file that is already gone fails.
  EXPECT_FALSE(sys->trash(t.path() / "a.jpg"));
}

// The sleep inhibitor is a child that lives exactly as long as the value returned.
TEST(LinuxPlatform, StayingAwakeHoldsTheInhibitorUntilReleased) {
  TempDir t;
  fs::path bin = t.path() / "bin";
  fs::create_directories(bin);
  {
    std::ofstream s(bin / "systemd-inhibit");
    // Writes its arguments and pid to a .part file then renames it, so the test never reads a
    // half-written file; exec keeps that pid for cat.
    s << "#!/bin/sh\necho \"$@\" > \"$0.args.part\"\necho $$ >> \"$0.args.part\"\nmv \"$0.args.part\" \"$0.args\"\n"
         "exec cat >/dev/null\n";
  }
  fs::permissions(bin / "systemd-inhibit", fs::perms(0755));
  EnvVar path("PATH", bin.string() + ":" + std::getenv("PATH"));
  auto sys = systemPlatform(t.path() / "Pelorin.app", t.path());
  auto awake = sys->stayAwake("Moving photos to the new computer");
  ASSERT_NE(awake, nullptr);
  std::optional<std::string> said;
  // Polls for up to five seconds, since the child starts on its own.
  for (int i = 0; i < 500 && !(said = readFileText(bin / "systemd-inhibit.args")); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(said) << "the inhibitor never started";
  auto nl = said->find('\n');
  EXPECT_EQ(said->substr(0, nl),
            "--what=sleep:idle --who=Pelorin for Mac --why=Moving photos to the new computer --mode=block cat");
  int pid = std::stoi(said->substr(nl + 1));
  EXPECT_TRUE(running(pid));
  awake.reset();
  // Releasing the value must end the child and reap it, or kill would still find it.
  EXPECT_FALSE(running(pid));  // ended and reaped when released

  // With no systemd-inhibit on PATH, staying awake returns nothing.
  EnvVar none("PATH", (t.path() / "empty").string());
  EXPECT_EQ(systemPlatform(t.path() / "Pelorin.app", t.path())->stayAwake("x"), nullptr);
}

}  // namespace
}  // namespace mac
