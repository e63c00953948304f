/*
 * Tests the address lookup and the entry point. Table rows check fromName and parse. A temporary
 * home folder with user extended attributes checks address and bundleOf. Further tests check that
 * each command-line mode prints one line and that a folder send stops at an unreadable file or a
 * bad address.
 */
#include "MacSender/where_from.h"

#include <sys/xattr.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "MacSender/entry.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/step_clock.h"
#include "MacSender/photo_library.h"
#include "MacSender/window.h"

namespace mac {
namespace {

namespace fs = std::filesystem;

TEST(WhereFrom, FromName) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  // The rows cover doubled and trailing separators, a code that is not last, a five-digit code and
  // a one-digit port.
  Row rows[] = {
      {"Pelorin for Mac 10.0.0.213 441350", "10.0.0.213:8765/441350"},
      {"Pelorin for Mac 10.0.0.213 9000 441350", "10.0.0.213:9000/441350"},
      {"Pelorin for Mac 192.168.1.20 123456", "192.168.1.20:8765/123456"},
      {"Pelorin-for-Mac_192.168.1.20__123456  ", "192.168.1.20:8765/123456"},
      {"Pelorin for Mac 192.168.1.20 123456 (1)", std::nullopt},  // the code must end the name
      {"Pelorin for Mac 192.168.1.20 12345", std::nullopt},
      {"Pelorin for Mac", std::nullopt},
      {"x 1.2.3.4 9 123456", std::nullopt},  // a one-digit port is no port and no separator
  };
  // SCOPED_TRACE puts the failing row's input into the failure message.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(WhereFrom::fromName(r.in), r.out);
  }
}

TEST(WhereFrom, Parse) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  Row rows[] = {
      {"http://10.0.0.213:8765/c/441350/mac-helper.zip", "10.0.0.213:8765/441350"},
      {"http://10.0.0.213/c/441350/", "10.0.0.213:8765/441350"},
      {"http://10.0.0.213:9000/c/441350", "10.0.0.213:9000/441350"},
      {"http://10.0.0.213:9000//c//441350?x=1", "10.0.0.213:9000/441350"},
      {"https://10.0.0.213:8765/c/441350/", std::nullopt},
      {"http://10.0.0.213:8765/c/12345/", std::nullopt},
      {"http://10.0.0.213:8765/c/44135a/", std::nullopt},
      {"http://10.0.0.213:8765/d/441350/", std::nullopt},
      {"http:///c/441350/", std::nullopt},
      {"not a url", std::nullopt},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(WhereFrom::parse(r.in), r.out);
  }
}

TEST(WhereFrom, AddressFromTheBundleNameElseTheDownloadRecord) {
  // The process id in the folder name keeps concurrent runs from sharing a home.
  fs::path home = fs::current_path() / ("wf-home-" + std::to_string(::getpid()));
  fs::create_directories(home / "Downloads");
  fs::path named = home / "Pelorin for Mac 10.1.2.3 9000 654321.app";
  fs::path renamed = home / "Pelorin for Mac (2).app";
  EXPECT_EQ(WhereFrom::address(named, home), "10.1.2.3:9000/654321");
  // The renamed bundle has no address in its name, and Downloads is still empty, so nothing is
  // found at this point.
  EXPECT_EQ(WhereFrom::address(renamed, home), std::nullopt);
  // bundleOf climbs from Contents/MacOS back to the ".app" folder.
  EXPECT_EQ(WhereFrom::bundleOf(named / "Contents/MacOS/Pelorin for Mac"), named);

  fs::path other = home / "Downloads" / "holiday.zip";
  fs::path zip = home / "Downloads" / "mac-helper (1).zip";
  std::ofstream(other) << "x";
  std::ofstream(zip) << "x";
  std::string origin = "http://10.9.8.7:8765/c/111222/mac-helper.zip";
  std::string elsewhere = "http://10.9.8.7:8765/c/999999/x";
  // Some file systems refuse user attributes; the test skips rather than fails there, after
  // removing its folder.
  if (::setxattr(zip.c_str(), "user.xdg.origin.url", origin.data(), origin.size(), 0) != 0) {
    fs::remove_all(home);
    GTEST_SKIP() << "no user extended attributes on this file system";
  }
  ::setxattr(other.c_str(), "user.xdg.origin.url", elsewhere.data(), elsewhere.size(), 0);
  EXPECT_EQ(WhereFrom::whereFroms(zip), (std::vector<std::string>{origin}));
  // "mac-helper (1).zip" matches a prefix, so its origin URL supplies the address.
  EXPECT_EQ(WhereFrom::address(renamed, home), "10.9.8.7:8765/111222");  // holiday.zip is not ours
  fs::remove_all(home);
}

TEST(Entry, ModesPrintOneLine) {
  EntryEnv env;
  env.client = std::make_shared<FakeReceiver>();
  // The bundle name holds an address, so --where-from resolves it even with a home that does not
  // exist.
  env.bundle = "/Applications/Pelorin for Mac 10.0.0.213 441350.app";
  env.home = "/nonexistent";
  struct Row {
    std::vector<std::string> args;
    std::optional<int> code;
    std::string out;
  };
  // Rows expecting no exit code are expected to print nothing either.
  Row rows[] = {
      {{"p", "--check-address", "10.0.0.213:8765/441350"}, 0, "normalized: http://10.0.0.213:8765/c/441350/\n"},
      {{"p", "--check-address", "nonsense"}, 0, "normalized: bad\n"},
      {{"p", "--name", "Pelorin for Mac 10.0.0.213 9000 441350"}, 0, "from name: 10.0.0.213:9000/441350\n"},
      {{"p", "--name", "Pelorin for Mac"}, 0, "from name: none\n"},
      {{"p", "--where-from"}, 0, "address: 10.0.0.213:8765/441350\n"},
      {{"p", "--folder", "/x", "--where-from"}, 0, "address: 10.0.0.213:8765/441350\n"},  // --to missing
      {{"p", "--check-address"}, std::nullopt, ""},
      {{"p"}, std::nullopt, ""},
  };
  for (const auto& r : rows) {
    std::ostringstream out;
    EXPECT_EQ(Entry::main(r.args, env, out), r.code);
    EXPECT_EQ(out.str(), r.out);
  }
}

TEST(Entry, FolderStopsAtTheFirstUnreadableFile) {
  fs::path dir = fs::temp_directory_path() / ("mac-entry-" + std::to_string(::getpid()));
  fs::create_directories(dir / "Send");
  std::ofstream(dir / "Send" / "a.txt") << "aaa";
  std::ofstream(dir / "Send" / "b.txt") << "bbb";
  // With no permission bits, b.txt cannot be opened by any user except root.
  fs::permissions(dir / "Send" / "b.txt", fs::perms::none);
  auto fake = std::make_shared<FakeReceiver>();
  EntryEnv env{fake, &realClock(), {}, {}};
  std::ostringstream out;
  int code = FolderTest::run(dir / "Send", "10.0.0.1:8765/123456", env, out);
  // Root ignores permission bits, so both files are read and the run succeeds.
  if (::geteuid() == 0) {  // root reads anything: then both go
    EXPECT_EQ(code, 0);
  } else {
    EXPECT_EQ(code, 1);
    EXPECT_EQ(out.str(), "found 2, already there 0\nFAILED: Could not read b.txt.\n");
  }
  std::ostringstream bad;
  EXPECT_EQ(FolderTest::run(dir / "Send", "nowhere", env, bad), 1);
  // Only the first 40 characters are compared, leaving any detail after the message free.
  EXPECT_EQ(bad.str().substr(0, 40), "FAILED: That address doesn't look right.");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace mac
