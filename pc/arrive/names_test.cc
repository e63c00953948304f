/*
 * Table-driven tests for the arrival naming helpers: each row sends one input through cleanName,
 * cleanRel, senderFolderName, twinName or twinPath, uniquePath, uniqueFree or sameFileHere and
 * compares the result with the expected text or path. Tests that touch the disk create a fresh
 * TestApp or TempDir per row, so files written for one row never affect the next. The uniquePath
 * tests take the app's state mutex before filling the upload table, because reservedName reads
 * that table and its callers must hold the lock.
 */
#include "pc/arrive/names.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <vector>

#include "tests/support/test_app.h"

namespace {

namespace fs = std::filesystem;

// Creates the parent folders first, so twins and nested paths can be written directly; only the
// byte count matters, because the code under test checks existence and size, never content.
void writeBytes(const fs::path& p, size_t n) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << std::string(n, 'x');
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(CleanName, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  // The long-name rows follow kMaxNameBytes (239): for 300 a plus ".jpeg", the extension is kept
  // and the stem is cut to 239 - 5 = 234. For "a." plus 300 x, the dot sits 301 bytes from the
  // end, more than 32, so there is no extension and the whole name is cut to 239. For the last
  // row, the cut lands exactly after ".partial", and that ending is then turned into "_partial".
  const Row rows[] = {
      {"empty", "", "photo"},
      {"only dots", "...", "photo"},
      {"plain camera name", "IMG_0001.JPG", "IMG_0001.JPG"},
      {"windows path keeps the last name", "C:\\Users\\x\\a:b?.jpg", "a_b_.jpg"},
      {"forward slashes and a trailing one", "DCIM/100APPLE/", "100APPLE"},
      {"only slashes", "///", "_"},
      {"only a drive", "C:", "_"},
      {"drive and slash", "D:\\", "_"},
      {"colon inside a mac name", "Photo 12:30.jpg", "Photo 12_30.jpg"},
      {"every forbidden character", "a<b>c\"d|e?f*g.png", "a_b_c_d_e_f_g.png"},
      {"control characters", std::string("tab\there\x01.jpg"), "tab_here_.jpg"},
      {"dots go before spaces", ". name .", "name"},
      {"spaces then dots stay", " .x. ", ".x."},
      {"unicode no-break space trimmed", "photo.jpg\xC2\xA0", "photo.jpg"},
      {"ideographic space trimmed", "\xE3\x80\x80photo.jpg", "photo.jpg"},
      {"unicode letters kept", "Été à Zürich.heic", "Été à Zürich.heic"},
      {"a name of unfinished arrivals", "IMG_1.JPG.partial", "IMG_1.JPG_partial"},
      {"that name behind trimmed dots", " clip.partial..", "clip_partial"},
      {"that name in other letters is kept", "a.PARTIAL", "a.PARTIAL"},
      {"dots behind white space", "x/  . ", "photo"},
      {"two dots behind white space", " .. ", "photo"},
      {"just fits", std::string(235, 'a') + ".jpg", std::string(235, 'a') + ".jpg"},
      {"long stem cut, extension kept", std::string(300, 'a') + ".jpeg", std::string(234, 'a') + ".jpeg"},
      {"cut between characters, never inside", "b" + repeat("\xC3\xA9", 150) + ".jpg", "b" + repeat("\xC3\xA9", 117) + ".jpg"},
      {"space left by the cut goes", std::string(234, 'a') + " b.jpg", std::string(234, 'a') + ".jpg"},
      {"an extension too long to be one", "a." + std::string(300, 'x'), "a." + std::string(237, 'x')},
      {"cut to end in .partial", std::string(231, 'a') + ".partial" + std::string(40, 'x'),
       std::string(231, 'a') + "_partial"},
  };
  // SCOPED_TRACE adds the row's label to any failure, since all rows share one EXPECT_EQ.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(cleanName(r.in), r.want);
  }
}

TEST(CleanRel, Table) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;  // with "/" between elements
  };
  // "con.tar.gz" stays as it is because only the text before the last dot, "con.tar", is checked
  // against the device names. "nul." first loses its trailing dot and then gets the "_".
  const Row rows[] = {
      {"climbing out is dropped", "../../a/b.jpg", "a/b.jpg"},
      {"reserved device names", "aux/con.jpg", "_aux/_con.jpg"},
      {"reserved name without extension, any case", "Lpt1", "_Lpt1"},
      {"reserved name losing its trailing dot", "nul.", "_nul"},
      {"not reserved: longer stem", "com10.txt", "com10.txt"},
      {"not reserved: stem before the last extension", "con.tar.gz", "con.tar.gz"},
      {"only slashes", "///", "file"},
      {"empty", "", "file"},
      {"leading dots kept", ".thumbnails/x.jpg", ".thumbnails/x.jpg"},
      {"backslashes split", "Photos\\2019\\IMG.JPG", "Photos/2019/IMG.JPG"},
      {"spaces and trailing dots trimmed", " trip. /a?b.jpg", "trip/a_b.jpg"},
      {"current folder dropped", "./a/./b", "a/b"},
      {"dots and spaces mixed at the end", "..  ./a. . /b", "a/b"},
      {"forbidden characters", "x<y>|z/\"q\":*", "x_y__z/_q___"},
      {"a file of unfinished arrivals' name", "a.partial/b.partial", "a.partial/b_partial"},
      {"long folder cut to 255, long file name to fit", std::string(300, 'd') + "/" + std::string(300, 'f') + ".mov",
       std::string(255, 'd') + "/" + std::string(235, 'f') + ".mov"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    fs::path got = cleanRel(r.in);
    EXPECT_EQ(got.generic_string(), r.want);
    // No input, not even "///" or "../..", may produce an absolute path that could leave the save
    // place.
    EXPECT_FALSE(got.is_absolute());
  }
}

TEST(SenderFolder, Table) {
  struct Row {
    std::string from;
    std::string want;
  };
  // Matching is exact and case-sensitive. Lowercase, a trailing space or path-like text all fall
  // back to the single default folder.
  const Row rows[] = {
      {"Mac", "From Mac"},
      {"Windows PC", "From Windows PC"},
      {"Chromebook", "From Chromebook"},
      {"Linux computer", "From Linux computer"},
      {"mac", "From other computer"},
      {"Windows", "From other computer"},
      {"Mac ", "From other computer"},
      {"", "From other computer"},
      {"../..", "From other computer"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.from);
    EXPECT_EQ(senderFolderName(r.from), r.want);
  }
  TestApp t;
  // fromFolder only joins the TestApp place root with the name from senderFolderName.
  EXPECT_EQ(fromFolder(*t.app, "Mac"), t.place().root / "From Mac");
  EXPECT_EQ(fromFolder(*t.app, "iPad"), t.place().root / "From other computer");
}

TEST(Twins, Table) {
  struct Row {
    std::string in;
    int n;
    std::string want;
  };
  // The extension is taken from the last dot, so ".thumbnails" has an empty stem and becomes "
  // (2).thumbnails", and "a.tar.gz" gets its number before ".gz".
  const Row rows[] = {
      {"Holiday.jpg", 2, "Holiday (2).jpg"},
      {"notes", 3, "notes (3)"},
      {"a.tar.gz", 2, "a.tar (2).gz"},
      {".thumbnails", 2, " (2).thumbnails"},
      {"IMG_1 (2).JPG", 2, "IMG_1 (2) (2).JPG"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(twinName(r.in, r.n), r.want);
  }
  // Only the last element's dot is an extension.
  EXPECT_EQ(twinPath(fs::path("/x/y.z/file"), 4), fs::path("/x/y.z/file (4)"));
  // extensionAt stops at the path separator, so the dot in the folder "y.z" is never used.
  EXPECT_EQ(twinPath(fs::path("/x/y.z/file.mov"), 10), fs::path("/x/y.z/file (10).mov"));
}

TEST(UniquePath, Table) {
  struct Row {
    const char* name;
    std::vector<std::string> files;     // present in the folder
    std::vector<std::string> reserved;  // final names of uploads still arriving
    std::string want;
  };
  // The search counts up from 2 and takes the first name that is free, so an existing "(3)" does
  // not stop "(2)" from being used.
  const Row rows[] = {
      {"free", {}, {}, "IMG_1.JPG"},
      {"two taken on disk", {"IMG_1.JPG", "IMG_1 (2).JPG"}, {}, "IMG_1 (3).JPG"},
      {"reserved by an upload", {}, {"IMG_1.JPG"}, "IMG_1 (2).JPG"},
      {"disk and upload together", {"IMG_1.JPG"}, {"IMG_1 (2).JPG"}, "IMG_1 (3).JPG"},
      {"a gap is used", {"IMG_1.JPG", "IMG_1 (3).JPG"}, {}, "IMG_1 (2).JPG"},
      {"a reservation in another folder does not count", {}, {"../IMG_1.JPG"}, "IMG_1.JPG"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TestApp t;
    fs::path folder = t.place().day;
    for (const auto& f : r.files) writeBytes(folder / f, 1);
    // Held for the rest of the row, as uniquePath requires for reading the upload table.
    std::lock_guard lock(t.app->state.mu);
    int id = 0;
    // lexically_normal resolves "../IMG_1.JPG" to a path in the parent folder, which is not equal
    // to folder/IMG_1.JPG, so that reservation does not count.
    for (const auto& f : r.reserved) t.app->state.uploads[std::to_string(++id)].final = (folder / f).lexically_normal();
    EXPECT_EQ(uniquePath(*t.app, folder, "IMG_1.JPG"), folder / r.want);
  }
}

TEST(UniquePath, FolderOfThatNameIsTaken) {
  TestApp t;
  fs::path folder = t.place().day;
  // entryExists counts any entry, so a folder named clip.mov makes that name taken.
  fs::create_directories(folder / "clip.mov");
  std::lock_guard lock(t.app->state.mu);
  EXPECT_EQ(uniquePath(*t.app, folder, "clip.mov"), folder / "clip (2).mov");
}

TEST(UniqueFree, NeverThePathItself) {
  TempDir d;
  // uniqueFree starts at 2 even when a.jpg itself does not exist.
  EXPECT_EQ(uniqueFree(d.path() / "a.jpg"), d.path() / "a (2).jpg");
  writeBytes(d.path() / "a (2).jpg", 1);
  writeBytes(d.path() / "a (3).jpg", 1);
  // With (2) and (3) on disk, the count goes on to (4).
  EXPECT_EQ(uniqueFree(d.path() / "a.jpg"), d.path() / "a (4).jpg");
}

TEST(SameFileHere, Table) {
  constexpr int64_t kSize = 7;
  struct Row {
    const char* name;
    std::vector<std::pair<int, size_t>> twins;  // twin number (1: the path itself) and its size
    bool want;
  };
  // Writes twins 1 through last, each 3 bytes except number right, which gets kSize. With no gap,
  // the scan reaches the right twin unless the 19 limit stops it first.
  auto wrongUpTo = [](int last, int right) {
    std::vector<std::pair<int, size_t>> v;
    for (int n = 1; n <= last; ++n) v.push_back({n, n == right ? kSize : 3});
    return v;
  };
  // The scan ends at twin 19 or at the first missing twin. In the "stops" row, twin 4 is missing,
  // so twin 5 is never checked.
  const Row rows[] = {
      {"the path itself", {{1, kSize}}, true},
      {"nothing there", {}, false},
      {"the path with another size", {{1, 3}}, false},
      {"twin 2", {{1, 3}, {2, kSize}}, true},
      {"twin 19 is still looked at", wrongUpTo(19, 19), true},
      {"twin 20 is not", wrongUpTo(20, 20), false},
      {"stops at the first missing twin", {{1, 3}, {2, 3}, {3, 3}, {5, kSize}}, false},
      {"twins are looked at when the path is missing", {{2, kSize}}, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    TempDir d;
    fs::path p = d.path() / "sub" / "IMG_5.JPG";
    fs::create_directories(p.parent_path());
    // Number 1 stands for the path itself, written under its own name rather than as a twin.
    for (auto [n, size] : r.twins) writeBytes(n == 1 ? p : twinPath(p, n), size);
    EXPECT_EQ(sameFileHere(p, kSize), r.want);
  }
}

TEST(SameFileHere, FolderIsNotTheFile) {
  TempDir d;
  fs::path p = d.path() / "IMG_5.JPG";
  fs::create_directories(p);
  // fileOfSize rejects a folder before reading any size, so neither size gives a match.
  for (int64_t size : {0, 4096}) EXPECT_FALSE(sameFileHere(p, size));
}

}  // namespace
