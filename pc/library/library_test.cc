// The library's listing, the thumbnail helper's life, moving, the Trash and tidying.
#include "pc/library/library.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <fstream>

#include "common/fsutil.h"
#include "pc/library/actions.h"
#include "pc/library/tidy.h"
#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;

// Makes the parent folders first, so a test can write a deep path in one call. The stream is a
// temporary, so the file is closed and flushed before the next statement runs.
void writeText(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// last_write_time takes a file_clock time point, so Unix seconds go through sys_seconds and
// file_clock::from_sys first.
void setTime(const fs::path& p, int64_t unixSeconds) {
  fs::last_write_time(p, std::chrono::file_clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unixSeconds))));
}

// Draining first puts queued log lines in the file before it is read; an unreadable log reads as
// an empty string.
std::string readLog(TestApp& t) {
  t.app->log.drain();
  return readFileText(t.app->log.logFile()).value_or("");
}

// The cases show the order: a .png is a screenshot whatever its name, and a name with "screenshot"
// is one even as .txt. Video and RAW extensions still win over the name. Extensions match in any
// case, only the last one counts, and a bare "jpg" with no dot is not listed.
TEST(Kinds, FirstRuleThatAppliesDecides) {
  struct Case {
    const char* name;
    const char* kind;
  } cases[] = {
      {"holiday.png", "shot"},       {"Screen Shot 2020.JPG", "shot"}, {"notes screenshot.txt", "shot"},
      {"IMG_1.JPG", "photo"},        {"a.heic", "photo"},              {"a.AVIF", "photo"},
      {"a.tiff", "photo"},           {"clip.MOV", "video"},            {"screenshot.mp4", "video"},
      {"A.CR2", "raw"},              {"screenshot.dng", "raw"},        {"notes.txt", ""},
      {"jpg", ""},                   {"archive.jpg.zip", ""},          {"x.m2ts", "video"},
  };
  // Streaming the name identifies which case failed.
  for (const auto& c : cases) EXPECT_EQ(kindOf(c.name), c.kind) << c.name;
}

// root is not created here; writeText creates it with the first file. The "outside" folder lies
// beside root, so only a followed link could reach it.
class Listing : public ::testing::Test {
 protected:
  TempDir dir;
  fs::path root = dir.path() / "place";

  // Keys by "r". std::map orders them in byte order, so the result does not depend on the
  // listing's own order.
  std::map<std::string, LibItem> byPath(const std::vector<LibItem>& items) {
    std::map<std::string, LibItem> m;
    for (const auto& it : items) m[it.r] = it;
    return m;
  }
};

// A RAW file and a non-RAW file with the same stem in the same folder are a pair, whatever the
// case of the letters (A.CR2 with a.JPG). Two non-RAW files (C.jpg, C.jpeg), the same stem in
// other folders (s/D.CR2, t/D.jpg) and a file one folder deeper (p/sub/A.jpg) are not pairs.
// "v.2/H" has no extension and is not listed.
TEST_F(Listing, PairsHiddenNamesLinksAndOrder) {
  for (const char* f : {"p/A.CR2", "p/a.JPG", "q/B.CR2", "q/B.HEIC", "r/C.jpg", "r/C.jpeg", "s/D.CR2", "t/D.jpg",
                        ".hidden/x.jpg", "p/.x.jpg", "Duplicates/p/e.jpg", "deep/er/f.mp4", "notes.txt", "G.NEF",
                        "g.jpg", "p/sub/A.jpg", "p/Z.NEF", "v.2/H.ARW", "v.2/H.jpg", "v.2/H"})
    writeText(root / f, "x");
  fs::create_directories(dir.path() / "outside");
  writeText(dir.path() / "outside" / "secret.jpg", "s");
  // Neither link may show up in the listing: the walk does not follow links, to folders or to
  // files.
  fs::create_directory_symlink(dir.path() / "outside", root / "linked");
  fs::create_symlink(dir.path() / "outside" / "secret.jpg", root / "link.jpg");
  auto items = listLibrary(root);
  auto m = byPath(items);
  std::vector<std::string> names;
  for (const auto& [r, it] : m) names.push_back(r);
  // Byte order puts upper-case names before lower-case ones. The hidden folder, the hidden file,
  // notes.txt and both links are absent.
  EXPECT_EQ(names, (std::vector<std::string>{"Duplicates/p/e.jpg", "G.NEF", "deep/er/f.mp4", "g.jpg", "p/A.CR2",
                                             "p/Z.NEF", "p/a.JPG", "p/sub/A.jpg", "q/B.CR2", "q/B.HEIC", "r/C.jpeg",
                                             "r/C.jpg", "s/D.CR2", "t/D.jpg", "v.2/H.ARW", "v.2/H.jpg"}));
  for (const char* r : {"p/A.CR2", "p/a.JPG", "q/B.CR2", "q/B.HEIC", "G.NEF", "g.jpg", "v.2/H.ARW", "v.2/H.jpg"})
    EXPECT_TRUE(m[r].p) << r;
  for (const char* r : {"r/C.jpg", "r/C.jpeg", "s/D.CR2", "t/D.jpg", "p/sub/A.jpg", "p/Z.NEF", "deep/er/f.mp4"})
    EXPECT_FALSE(m[r].p) << r;
  EXPECT_TRUE(m["Duplicates/p/e.jpg"].d);
  EXPECT_FALSE(m["p/a.JPG"].d);
  EXPECT_EQ(m["deep/er/f.mp4"].k, "video");
  EXPECT_EQ(m["deep/er/f.mp4"].n, "f.mp4");

  // Newest first; equal times by "r" in byte order.
  for (const auto& [r, it] : m) setTime(root / r, 1'600'000'000);
  // Every file gets the same time except one newer file, so that file comes first and all the rest
  // fall back to ordering by "r".
  setTime(root / "t/D.jpg", 1'700'000'000);
  items = listLibrary(root);
  ASSERT_EQ(items.size(), 16u);
  EXPECT_EQ(items[0].r, "t/D.jpg");
  EXPECT_EQ(items[0].t, 1'700'000'000);
  // Starts at 2 because items[0] is the newer file; from items[1] on, every neighbouring pair must
  // rise strictly by "r".
  for (size_t i = 2; i < items.size(); ++i) EXPECT_LT(items[i - 1].r, items[i].r);

  std::string json = libraryJson(items, "/x");
  // Keys come in the order r, n, s, t, k; "s" is 1 because each file holds "x". A false "d" or "p"
  // is left out, so this item ends after "k".
  EXPECT_NE(json.find(R"({"r":"t/D.jpg","n":"D.jpg","s":1,"t":1700000000,"k":"photo"})"), std::string::npos) << json;
  // When true, "p" follows "k" as the last key; the next check shows the same for "d".
  EXPECT_NE(json.find(R"("k":"raw","p":true})"), std::string::npos);
  EXPECT_NE(json.find(R"("k":"photo","d":true})"), std::string::npos);
  // An empty list still gives an "items" array, and the text ends with a newline.
  EXPECT_EQ(libraryJson({}, "/x"), "{\"items\":[],\"root\":\"/x\"}\n");
}

// Parsing the output proves it is valid JSON even for quotes, a backslash, a control byte and a
// byte that is not UTF-8.
TEST_F(Listing, OddNamesStayValidJson) {
  writeText(root / "a \"quoted\" \\ name.jpg", "x");
  writeText(root / std::string("bad\xff\x01name.jpg"), "x");
  auto j = nlohmann::json::parse(libraryJson(listLibrary(root), "/r"));
  ASSERT_EQ(j["items"].size(), 2u);
  // The two items may come in either order, so the names are compared as a set.
  std::set<std::string> names{j["items"][0]["n"], j["items"][1]["n"]};
  EXPECT_TRUE(names.contains("a \"quoted\" \\ name.jpg"));
  // The invalid byte comes back as the UTF-8 replacement character, while the control byte
  // survives escaping unchanged.
  EXPECT_TRUE(names.contains("bad\xEF\xBF\xBD\x01name.jpg"));
}

// Both ends of the range are accepted, and only the whole text as a number counts, so "320px"
// falls back to 320.
TEST(ThumbRequest, SizesOutsideTheRangeMean320) {
  for (auto [s, want] : std::vector<std::pair<std::string, int>>{
           {"10", 320}, {"5000", 320}, {"x", 320}, {"", 320}, {"64", 64}, {"2048", 2048}, {"1600", 1600}, {"320px", 320}})
    EXPECT_EQ(thumbSize(s), want) << s;
  // A changed file (size or time) gets a different cache entry.
  auto a = thumbFileName("/p/a.jpg", 10, 5, 320);
  // 40 hex digits of SHA-1 plus ".jpg" make 44 characters.
  EXPECT_EQ(a.size(), 44u);
  EXPECT_NE(a, thumbFileName("/p/a.jpg", 10, 6, 320));
  EXPECT_NE(a, thumbFileName("/p/a.jpg", 11, 5, 320));
  // The size asked for is part of the key, so each size has its own cache file.
  EXPECT_NE(a, thumbFileName("/p/a.jpg", 10, 5, 64));
}

// A helper that answers from a script: "OK", "ERR …", or "die" (the output ends).
struct ScriptedChild : platform::Child {
  // The test owns both queues and refills them between calls; asked records every line written to
  // the helper.
  std::deque<std::string>* answers;
  std::vector<std::string>* asked;
  // Once set, by "die" or kill, every write and read fails as Closed, the way a broken pipe would.
  bool dead = false;
  ScriptedChild(std::deque<std::string>* a, std::vector<std::string>* q) : answers(a), asked(q) {}
  Result<void> writeLine(std::string_view l) override {
    if (dead) return fail("broken pipe", ErrorKind::Closed);
    asked->emplace_back(l);
    return {};
  }
  // The timeout is ignored. An empty queue also fails as Closed, so an unplanned extra read fails
  // at once instead of waiting.
  Result<std::string> readLine(std::chrono::milliseconds) override {
    if (dead || answers->empty()) return fail("ended", ErrorKind::Closed);
    std::string a = answers->front();
    answers->pop_front();
    if (a == "die") {
      dead = true;
      return fail("ended", ErrorKind::Closed);
    }
    return a;
  }
  Result<void> writeAll(std::string_view) override { return {}; }
  Result<std::string> readAll() override { return std::string(); }
  void closeInput() override {}
  void kill() override { dead = true; }
  int wait() override { return 137; }
  std::optional<int> tryWait() override { return std::nullopt; }
  int pid() const override { return 1; }
};

// starts counts calls to the starter, and startFails makes the next start return an error.
TEST(ThumbHelperLife, DeathRestartsOnceThenReportsAndErrKeepsTheHelper) {
  TestApp t;
  std::deque<std::string> answers;
  std::vector<std::string> asked;
  int starts = 0;
  bool startFails = false;
  t.app->thumbs.start = [&]() -> Result<std::unique_ptr<platform::Child>> {
    ++starts;
    if (startFails) return fail("thumbnail helper did not start");
    return std::make_unique<ScriptedChild>(&answers, &asked);
  };
  fs::path dst = t.dir.path() / "t.jpg";
  // The source path has a space and a non-ASCII letter to test how it is encoded in the request
  // line.
  auto make = [&] { return t.app->thumbs.make(*t.app, "/p/ä b.jpg", dst, 320); };

  answers = {"OK"};
  EXPECT_TRUE(make());
  ASSERT_EQ(asked.size(), 1u);
  // The request line begins with the encoded source path as its first "|"-separated field and ends
  // with the size.
  EXPECT_TRUE(asked[0].starts_with("L3Avw6QgYi5qcGc=|")) << asked[0];
  EXPECT_TRUE(asked[0].ends_with("|320"));

  // An ERR answer fails this file only; the destination is removed and the helper stays.
  writeText(dst, "half");
  answers = {"ERR cannot read"};
  auto r = make();
  ASSERT_FALSE(r);
  // The helper's whole answer line becomes the error text.
  EXPECT_EQ(r.error().text, "ERR cannot read");
  EXPECT_FALSE(fs::exists(dst));
  // An ERR answer does not restart the helper.
  EXPECT_EQ(starts, 1);

  // Dies mid-request: one new helper gets a second try, which succeeds.
  answers = {"die", "OK"};
  // The first "die" ends the running helper during the request, and the restarted helper reads the
  // "OK".
  EXPECT_TRUE(make());
  EXPECT_EQ(starts, 2);

  // Dies on both tries: reported, and the next request starts afresh.
  writeText(dst, "half");
  answers = {"die", "die"};
  r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "thumbnail helper stopped");
  EXPECT_FALSE(fs::exists(dst));
  // The request gives up after the second death; there is no third start within one request.
  EXPECT_EQ(starts, 3);  // the running one died, one new one got the second try
  answers = {"OK"};
  EXPECT_TRUE(make());
  // The failed request left no child behind, so the next request starts a new one.
  EXPECT_EQ(starts, 4);

  // Kill the running one; a start that fails ends thumbnails for the run, with one event.
  answers = {"die", "die"};
  // The first make kills the running helper; its restart fails (starts becomes 5), which ends
  // thumbnails for the run. The second "die" is never read.
  startFails = true;
  (void)make();
  r = make();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text, "no thumbnails on this computer");
  // The disabled helper answers without calling the starter again.
  EXPECT_EQ(starts, 5);
  std::string log = readLog(t);
  // The start error is logged with its own text.
  EXPECT_NE(log.find("pictures for the photo viewer: thumbnail helper did not start"), std::string::npos) << log;
}

// A separate file system for a test: a fresh tmpfs where mounting is allowed, else /dev/shm
// when it lies on another device than the temporary folder.
class OtherDrive {
 public:
  // Mounting needs privileges. Without them, /dev/shm is used only when it is on a different
  // device (st_dev) from base. Otherwise path_ stays empty and the tests that use it skip.
  explicit OtherDrive(const fs::path& base) {
    mnt_ = base / "other";
    fs::create_directories(mnt_);
    if (::mount("tmpfs", mnt_.c_str(), "tmpfs", 0, "size=64m") == 0) {
      mounted_ = true;
      path_ = mnt_;
      return;
    }
    struct stat a {}, b {};
    if (::stat("/dev/shm", &a) == 0 && ::stat(base.c_str(), &b) == 0 && a.st_dev != b.st_dev) {
      // The pid and the temporary folder's name keep parallel runs apart.
      path_ = fs::path("/dev/shm") / ("pelorin-test-" + std::to_string(::getpid()) + "-" + base.filename().string());
      fs::create_directories(path_);
    }
  }
  // A detached unmount drops the tmpfs and everything on it; the /dev/shm folder is removed
  // instead. ec swallows any errors.
  ~OtherDrive() {
    std::error_code ec;
    if (mounted_) {
      ::umount2(mnt_.c_str(), MNT_DETACH);
    } else if (!path_.empty()) {
      fs::remove_all(path_, ec);
    }
  }
  const fs::path& path() const { return path_; }
  bool mounted() const { return mounted_; }

 private:
  fs::path mnt_, path_;
  bool mounted_ = false;
};

TEST(Moving, AnotherFileSystemKeepsTimesAndDeletesTheSourceLast) {
  TempDir dir;
  OtherDrive other(dir.path());
  if (other.path().empty()) GTEST_SKIP() << "no second file system here: tmpfs cannot be mounted and /dev/shm is not separate";
  fs::path src = dir.path() / "place" / "a.jpg";
  // 3 << 20 is 3 MiB of data to copy across file systems.
  std::string data(3 << 20, 'q');
  writeText(src, data);
  setTime(src, 1'500'000'123);
  // None of the destination folders exist yet, and one name contains a space.
  fs::path dst = other.path() / "dest" / "From phone" / "a.jpg";
  ASSERT_TRUE(moveFile(src, dst));
  EXPECT_FALSE(fs::exists(src));
  EXPECT_EQ(readFileText(dst), data);
  EXPECT_EQ(fileMtimeUnix(dst), 1'500'000'123);
  // No ".partial" file may be left beside the destination after the move.
  EXPECT_FALSE(fs::exists(fs::path(dst) += ".partial"));

  // A name already taken is never replaced; a missing source fails.
  writeText(src, "new");
  // The destination now exists, so the move must fail and leave both files as they were.
  auto r = moveFile(src, dst);
  ASSERT_FALSE(r);
  EXPECT_TRUE(fs::exists(src));
  EXPECT_EQ(readFileText(dst), data);
  EXPECT_FALSE(moveFile(dir.path() / "place" / "gone.jpg", other.path() / "gone.jpg"));
}

// The place itself and anything below it count as inside, even with a trailing slash or reached
// through a link. A parent folder does not count, and neither does a sibling like "Pelorin2" that
// merely shares the text prefix.
TEST(Moving, InsideTellsTheFolderAndBelow) {
  TempDir dir;
  fs::path place = dir.path() / "Pictures" / "Pelorin";
  fs::create_directories(place / "x");
  fs::create_directory_symlink(place / "x", dir.path() / "alias");
  EXPECT_TRUE(inside(place, place));
  EXPECT_TRUE(inside(place / "x" / "y", place));
  EXPECT_TRUE(inside(fs::path(toUtf8(place) + "/"), place));
  EXPECT_TRUE(inside(dir.path() / "alias", place));
  EXPECT_FALSE(inside(dir.path() / "Pictures", place));
  EXPECT_FALSE(inside(dir.path() / "Pictures" / "Pelorin2", place));
  EXPECT_FALSE(inside(dir.path() / "elsewhere", place));
}

// Maps each .trashinfo file name in info/ to its contents.
std::map<std::string, std::string> trashInfo(const fs::path& trash) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(trash / "info")) out[e.path().filename().string()] = *readFileText(e.path());
  return out;
}

// 5 is the length of "Path="; the value runs to the end of that line.
std::string infoPath(const std::string& info) {
  auto at = info.find("Path=") + 5;
  return info.substr(at, info.find('\n', at) - at);
}

TEST(Trash, HomeTrashAndTheTrashOfAnotherMount) {
  TempDir dir;
  fs::path data = dir.path() / "data";
  // Points the home trash into the temporary folder. The variable is process-wide, so both exits
  // of the test unset it.
  setenv("XDG_DATA_HOME", data.c_str(), 1);
  fs::path place = dir.path() / "place";
  writeText(place / "a b%.jpg", "one");
  writeText(place / "sub" / "a b%.jpg", "two");
  // Both files share a name, so the second one gets ".2" before its extension in the trash.
  ASSERT_TRUE(toRecycleBin({place / "a b%.jpg", place / "sub" / "a b%.jpg"}));
  fs::path trash = data / "Trash";
  auto infos = trashInfo(trash);
  ASSERT_EQ(infos.size(), 2u);
  ASSERT_TRUE(infos.contains("a b%.jpg.trashinfo"));
  ASSERT_TRUE(infos.contains("a b%.2.jpg.trashinfo"));
  // The home trash stores an absolute path, percent-encoded: the space becomes %20 and "%" becomes
  // %25.
  EXPECT_EQ(infoPath(infos["a b%.jpg.trashinfo"]), toUtf8(place) + "/a%20b%25.jpg");
  EXPECT_TRUE(infos["a b%.jpg.trashinfo"].starts_with("[Trash Info]\nPath="));
  // The date changes on every run, so only its start after the key is checked.
  EXPECT_NE(infos["a b%.jpg.trashinfo"].find("\nDeletionDate=2"), std::string::npos);
  EXPECT_EQ(readFileText(trash / "files" / "a b%.2.jpg"), "two");
  EXPECT_FALSE(fs::exists(place / "a b%.jpg"));

  // A missing file fails and the rest still go.
  writeText(place / "c.jpg", "c");
  // One missing file makes the whole call fail, but c.jpg is still moved.
  EXPECT_FALSE(toRecycleBin({place / "missing.jpg", place / "c.jpg"}));
  EXPECT_FALSE(fs::exists(place / "c.jpg"));

  OtherDrive other(dir.path());
  // Only a real mount is tested, because the trash must sit at the top of the mount; the /dev/shm
  // fallback is not one.
  if (!other.mounted()) {
    unsetenv("XDG_DATA_HOME");
    GTEST_SKIP() << "tmpfs cannot be mounted here: the trash of another mount is not tested";
  }
  writeText(other.path() / "f" / "d.jpg", "d");
  ASSERT_TRUE(toRecycleBin({other.path() / "f" / "d.jpg"}));
  fs::path mountTrash = other.path() / (".Trash-" + std::to_string(getuid()));
  auto mi = trashInfo(mountTrash);
  ASSERT_EQ(mi.size(), 1u);
  // A mount's own trash stores the path relative to the top of the mount.
  EXPECT_EQ(infoPath(mi["d.jpg.trashinfo"]), "f/d.jpg");  // relative to the top of the mount
  EXPECT_EQ(readFileText(mountTrash / "files" / "d.jpg"), "d");
  // The mount's trash folder is open to its owner only.
  EXPECT_EQ(fs::status(mountTrash).permissions() & fs::perms::all, fs::perms::owner_all);
  unsetenv("XDG_DATA_HOME");
}

class Tidy : public ::testing::Test {
 protected:
  TestApp t;
  App& app = *t.app;
  fs::path root = t.place().root;

  // Resets the state and marks it running under the state mutex, then runs the tidy on this thread
  // to completion.
  void run() {
    {
      std::lock_guard lock(app.state.mu);
      app.state.tidy = TidyState{};
      app.state.tidy.running = true;
    }
    runTidy(app);
  }
  // Returns a copy taken under the lock, so it can be read after the lock is released.
  TidyState state() {
    std::lock_guard lock(app.state.mu);
    return app.state.tidy;
  }
};

TEST_F(Tidy, CopyNamesAndKeepers) {
  // A copy name ends in a space plus digits, bare or in parentheses, just before the extension or
  // at the end of the name. No space, a non-digit or empty parentheses do not count. "IMG
  // 2020.jpg" counts because it matches the same pattern.
  for (auto [n, want] : std::vector<std::pair<const char*, bool>>{{"a (2).jpg", true},
                                                                  {"a 2.jpg", true},
                                                                  {"a (12)", true},
                                                                  {"a(2).jpg", false},
                                                                  {"a (x).jpg", false},
                                                                  {"a.jpg", false},
                                                                  {"IMG 2020.jpg", true},
                                                                  {"a ().jpg", false}})
    EXPECT_EQ(isCopyName(n), want) << n;
}

TEST_F(Tidy, KeepsOneCopyAndMovesTheRestIntoDuplicates) {
  fs::path f = root / "From phone";
  std::string same(1000, 's');
  // Three identical files: a.jpg stays, and both a (2).jpg and b.jpg are moved, b.jpg even though
  // it has no copy name.
  for (const char* n : {"a.jpg", "a (2).jpg", "b.jpg"}) {
    writeText(f / n, same);
    setTime(f / n, 1'600'000'000);
  }
  // A copy-named twin that is older still moves.
  writeText(root / "x" / "c (3).jpg", "older copy-named twin");
  setTime(root / "x" / "c (3).jpg", 1'000'000'000);
  writeText(root / "x" / "c.jpg", "older copy-named twin");
  // Equal size, other contents: both stay. Empty files are never considered.
  writeText(root / "d1.jpg", "1234");
  writeText(root / "d2.jpg", "5678");
  writeText(root / "e1.jpg", "");
  writeText(root / "e2.jpg", "");
  // The target is already taken in Duplicates.
  writeText(root / "Duplicates" / "From phone" / "b.jpg", "someone else's");
  run();
  EXPECT_TRUE(fs::exists(f / "a.jpg"));
  EXPECT_FALSE(fs::exists(f / "a (2).jpg"));
  EXPECT_FALSE(fs::exists(f / "b.jpg"));
  EXPECT_EQ(readFileText(root / "Duplicates" / "From phone" / "a (2).jpg"), same);
  EXPECT_EQ(readFileText(root / "Duplicates" / "From phone" / "b (2).jpg"), same);
  EXPECT_EQ(readFileText(root / "Duplicates" / "From phone" / "b.jpg"), "someone else's");
  EXPECT_TRUE(fs::exists(root / "x" / "c.jpg"));
  EXPECT_TRUE(fs::exists(root / "Duplicates" / "x" / "c (3).jpg"));
  for (const char* n : {"d1.jpg", "d2.jpg", "e1.jpg", "e2.jpg"}) EXPECT_TRUE(fs::exists(root / n)) << n;
  auto s = state();
  EXPECT_FALSE(s.running);
  EXPECT_EQ(s.moved, 3);
  // Two 1000-byte files plus the 21 bytes of "older copy-named twin".
  EXPECT_EQ(s.bytes, 2000 + 21);
  // 2021 bytes show as 0.0 GB.
  EXPECT_EQ(s.message,
            "Moved 3 extra copies (0.0 GB) into the Duplicates folder. One copy of each photo stays where it was. "
            "Look through Duplicates, then delete it when you're happy.");
  std::string log = readLog(t);
  EXPECT_NE(log.find("tidy: moved From phone/a (2).jpg to Duplicates (same as From phone/a.jpg)"), std::string::npos)
      << log;
  EXPECT_NE(log.find("tidy finished: 3 copies moved, 2021 bytes"), std::string::npos);

  // Nothing left to do; and the Duplicates folder itself is never looked at.
  run();
  EXPECT_EQ(state().message, "No duplicates found. Every photo is here once.");
  EXPECT_EQ(state().moved, 0);
}

}  // namespace

#include "tests/support/fake_request.h"

namespace {

TEST(TidyRequests, APostWhileRunningChangesNothing) {
  TestApp t;
  {
    std::lock_guard lock(t.app->state.mu);
    // The fields fill running, done, total, moved, bytes and message, the same order as the JSON
    // keys.
    t.app->state.tidy = TidyState{true, 3, 9, 1, 100, "Checking 9 photos that might be copies…"};
  }
  FakeRequest req("POST", "/local/tidy");
  http::Response res;
  tidyHandler(*t.app, req, res);
  // The answer is the current state, unchanged.
  EXPECT_EQ(res.body,
            "{\"running\":true,\"done\":3,\"total\":9,\"moved\":1,\"bytes\":100,\"message\":\"Checking 9 photos that "
            "might be copies…\"}\n");
  std::lock_guard lock(t.app->state.mu);
  // done is still 3, so the POST did not start a new tidy.
  EXPECT_EQ(t.app->state.tidy.done, 3);
}

}  // namespace
