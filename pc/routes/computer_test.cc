/*
 * Tests pcCheck against real files laid out in a TestApp's place, and the Mac helper functions
 * against archives built and read back with libzip. check calls pcCheck directly, so the gate and
 * its code are not involved, while makeZip and readZip build a fixture bundle and record every
 * field of each entry. The archive tests compare entry by entry, before and after namedMacHelper,
 * to show that only the bundle folder's name changes and that unreadable input comes back
 * unchanged.
 */
#include "pc/routes/computer.h"

#include <gtest/gtest.h>
#include <zip.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "pc/carried/mac_name.h"
#include "pc/arrive/names.h"
#include "tests/support/fake_request.h"
#include "tests/support/test_app.h"

namespace {

using json = nlohmann::json;

// Creates the parent folders and replaces any earlier content.
void writeFile(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// The status is reported only when asked for; a reply that is not JSON parses to a discarded value
// instead of throwing.
json check(App& app, const json& body, int* status = nullptr) {
  FakeRequest req("POST", "/c/123456/check", body.dump());
  http::Response res;
  pcCheck(app, req, res);
  if (status) *status = res.status;
  return json::parse(res.body, nullptr, false);
}


TEST(ComputerCheck, DigestDecidesWhenGiven) {
  TestApp t;
  App& app = *t.app;
  fs::path from = t.place().root / "From Windows PC";
  writeFile(from / "Pictures/a.jpg", "same bytes");
  writeFile(from / "Pictures/b.jpg", "other byte");
  // b's twin holds the content asked about; c has only a twin of another content.
  writeFile(from / "Pictures/b (2).jpg", "same bytes");
  writeFile(from / "Pictures/c (2).jpg", "other byte");
  std::string real = app.index.fileHash(from / "Pictures/a.jpg");
  // The digest is 64 characters of hex text.
  ASSERT_EQ(real.size(), 64u);
  std::string upper = real;
  // An upper-case copy of the digest shows that letter case in "h" does not matter.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  struct Row {
    const char* name;
    json entry;
    bool present;
  } rows[] = {
      {"same content", {{"p", "Pictures/a.jpg"}, {"s", 10}, {"h", real}}, true},
      {"digest in capitals", {{"p", "Pictures/a.jpg"}, {"s", 10}, {"h", upper}}, true},
      {"other content, same name and size", {{"p", "Pictures/a.jpg"}, {"s", 10}, {"h", std::string(64, '0')}}, false},
      {"digest that is no digest", {{"p", "Pictures/a.jpg"}, {"s", 10}, {"h", "zz"}}, false},
      {"content found in a numbered twin", {{"p", "Pictures/b.jpg"}, {"s", 10}, {"h", real}}, true},
      {"wrong size, right digest", {{"p", "Pictures/a.jpg"}, {"s", 11}, {"h", real}}, false},
      {"without a digest: name and size", {{"p", "Pictures/b.jpg"}, {"s", 10}}, true},
      {"without a digest: a twin", {{"p", "Pictures/c.jpg"}, {"s", 10}}, true},
      {"twin of other content", {{"p", "Pictures/c.jpg"}, {"s", 10}, {"h", real}}, false},
      {"missing", {{"p", "Pictures/d.jpg"}, {"s", 10}, {"h", real}}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    int status = 0;
    // Each row sends a list of one entry, so a present file answers [0] and an absent one [].
    json answer = check(app, {{"from", "Windows PC"}, {"files", {row.entry}}}, &status);
    EXPECT_EQ(status, 200);
    EXPECT_EQ(answer["have"], row.present ? json::array({0}) : json::array());
  }
}

TEST(ComputerCheck, DigestFollowsAFileRewrittenInPlace) {
  TestApp t;
  App& app = *t.app;
  fs::path file = t.place().root / "From Mac/x.jpg";
  writeFile(file, "first ver.");
  std::string first = app.index.fileHash(file);
  writeFile(file, "second ver");
  // A later modification time, so the cached digest of the first content no longer stands.
  fs::last_write_time(file, fs::last_write_time(file) + std::chrono::seconds(5));
  json answer = check(app, {{"from", "Mac"}, {"files", {{{"p", "x.jpg"}, {"s", 10}, {"h", first}}}}});
  EXPECT_EQ(answer["have"], json::array());
}

TEST(ComputerCheck, BadListsAndIndexes) {
  TestApp t;
  App& app = *t.app;
  writeFile(t.place().root / "From Linux computer/p/1.jpg", "x");
  struct Row {
    const char* name;
    std::string body;
    int status;
    json have;
  } rows[] = {
      {"empty list", R"({"from":"Linux computer","files":[]})", 200, json::array()},
      {"no files key", R"({"from":"Linux computer"})", 200, json::array()},
      {"index within the request", R"({"from":"Linux computer","files":[{"p":"q","s":1},{"p":"p/1.jpg","s":1}]})", 200,
       json::array({1})},
      {"text after the value", R"({"from":"Linux computer","files":[{"p":"p/1.jpg","s":1}]} trailing)", 200,
       json::array({0})},
      {"not JSON", "nonsense", 400, json()},
      {"size as text", R"({"files":[{"p":"a","s":"1"}]})", 400, json()},
      {"digest as number", R"({"files":[{"p":"a","s":1,"h":5}]})", 400, json()},
      {"cut off", R"({"files":[{"p":"a","s":1})", 400, json()},
      // Repeated keys: the last one counts, also when it is null.
      {"files repeated", R"({"from":"Linux computer","files":5,"files":[{"p":"p/1.jpg","s":1}]})", 200,
       json::array({0})},
      {"files repeated as null", R"({"from":"Linux computer","files":[{"p":"p/1.jpg","s":1}],"files":null})", 200,
       json::array()},
      {"from repeated", R"({"from":5,"from":"Linux computer","files":[{"p":"p/1.jpg","s":1}]})", 200,
       json::array({0})},
      {"from repeated as null", R"({"from":"Linux computer","from":null,"files":[{"p":"p/1.jpg","s":1}]})", 200,
       json::array()},
      {"entry keys repeated", R"({"from":"Linux computer","files":[{"p":5,"p":"p/1.jpg","s":"x","s":1,"h":1,"h":null}]})",
       200, json::array({0})},
      {"size repeated as null", R"({"from":"Linux computer","files":[{"p":"p/1.jpg","s":1,"s":null}]})", 200,
       json::array()},
      {"unknown keys holding anything", R"({"x":{"files":5,"from":[]},"from":"Linux computer","files":[{"y":{"p":1},"p":"p/1.jpg","s":1}]})",
       200, json::array({0})},
      {"escaped keys", R"({"\u0066rom":"Linux computer","files":[{"\u0070":"p/1.jpg","s":1}]})", 200, json::array({0})},
      {"largest size", R"({"files":[{"p":"a","s":9223372036854775807}]})", 200, json::array()},
      {"negative size", R"({"files":[{"p":"a","s":-1}]})", 200, json::array()},
      {"size past the largest", R"({"files":[{"p":"a","s":9223372036854775808}]})", 400, json()},
      {"size with a fraction", R"({"files":[{"p":"a","s":1.0}]})", 400, json()},
      {"size as true", R"({"files":[{"p":"a","s":true}]})", 400, json()},
      {"name as object", R"({"files":[{"p":{},"s":1}]})", 400, json()},
      {"entry as number", R"({"files":[1]})", 400, json()},
      {"entry as list", R"({"files":[[]]})", 400, json()},
      {"files as object", R"({"files":{}})", 400, json()},
      {"from as list", R"({"from":[],"files":[]})", 400, json()},
      {"a list, not an object", R"([{"files":[]}])", 400, json()},
      {"a bare text", R"("files")", 400, json()},
      {"empty body", "", 400, json()},
      {"a bad second value is not read", R"({"from":"Linux computer","files":[{"p":"p/1.jpg","s":1}]}{"files":[1]})",
       200, json::array({0})},
      {"name not UTF-8", "{\"files\":[{\"p\":\"\xff\",\"s\":1}]}", 400, json()},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The path is never read, since pcCheck is called directly.
    FakeRequest req("POST", "/c/1/check", row.body);
    http::Response res;
    pcCheck(app, req, res);
    EXPECT_EQ(res.status, row.status);
    json j = json::parse(res.body, nullptr, false);
    if (row.status == 200) EXPECT_EQ(j["have"], row.have);
    else EXPECT_EQ(j["error"], "bad list");
  }
}

// Every look-up answers as the same look-up on the whole path would: twins, dangling links, folders
// and other entries in the way, files standing where a folder should be, linked folders, paths too
// long for the system, and lists that jump between many folders.
TEST(ComputerCheck, LooksUpAsTheWholePathWould) {
  TestApp t;
  App& app = *t.app;
  fs::path from = t.place().root / "From Linux computer";
  writeFile(from / "a/right.jpg", "1234");
  writeFile(from / "a/wrong.jpg", "123");
  writeFile(from / "a/twin.jpg", "123");
  writeFile(from / "a/twin (2).jpg", "123");
  writeFile(from / "a/twin (3).jpg", "1234");
  writeFile(from / "a/dangling (3).jpg", "1234");
  fs::create_symlink(from / "nowhere", from / "a/dangling (2).jpg");
  writeFile(from / "a/dangling.jpg", "12");
  fs::create_directories(from / "a/folder.jpg");
  writeFile(from / "a/folder (2).jpg", "1234");
  fs::create_symlink(from / "a/right.jpg", from / "a/linked.jpg");
  writeFile(from / "a/file", "1234");
  fs::create_directory_symlink(from / "a", from / "b");
  writeFile(from / "top.jpg", "1234");
  // A file whose whole path is longer than the system takes, made one folder at a time.
  std::string longRel;
  {
    std::string element(200, 'l');
    fs::path dir = from / "long";
    fs::create_directories(dir);
    fs::path cwd = fs::current_path();
    fs::current_path(dir);
    // 22 folders of 200 characters, each plus its slash, give a relative path of 4,422 characters,
    // so the file can only be made by changing the working directory step by step.
    for (int i = 0; i < 22; ++i) {
      fs::create_directory(element);
      fs::current_path(element);
      longRel += element + "/";
    }
    std::ofstream("deep.jpg", std::ios::binary) << "1234";
    fs::current_path(cwd);
    longRel = "long/" + longRel + "deep.jpg";
  }
  std::vector<std::string> rels = {
      "a/right.jpg", "a/wrong.jpg", "a/twin.jpg", "a/dangling.jpg", "a/folder.jpg", "a/linked.jpg",
      "a/missing.jpg", "a/file/x.jpg", "b/right.jpg", "b/twin.jpg", "nope/right.jpg", "top.jpg",
      "../From Linux computer/top.jpg", "a//right.jpg ", "a\\right.jpg", "a", longRel,
  };
  // More folders than are kept open at once, visited back and forth.
  for (int i = 0; i < 300; ++i) {
    std::string dir = "many/" + std::to_string(i);
    if (i % 3 == 0) writeFile(from / dir / "x.jpg", "1234");
    rels.push_back(dir + "/x.jpg");
    rels.push_back("a/right.jpg");
  }
  json files = json::array();
  for (const auto& r : rels) files.push_back({{"p", r}, {"s", 4}});
  json answer = check(app, {{"from", "Linux computer"}, {"files", files}});
  std::set<size_t> have;
  for (const auto& i : answer["have"]) have.insert(i.get<size_t>());
  size_t expected = 0;
  for (size_t i = 0; i < rels.size(); ++i) {
    SCOPED_TRACE(rels[i].substr(0, 80));
    // The answer for each entry must equal sameFileHere on the joined, cleaned path with size 4.
    bool whole = sameFileHere(from / cleanRel(rels[i]), 4);
    EXPECT_EQ(have.contains(i), whole);
    expected += whole;
  }
  // The table holds both answers.
  EXPECT_TRUE(have.contains(0));
  EXPECT_FALSE(have.contains(1));
  EXPECT_FALSE(have.contains(16));
  // The 300 repeats of a/right.jpg alone put the count above 100.
  EXPECT_GT(expected, 100u);
  // Taken down the way it was made: the whole paths are too long to name.
  fs::path cwd = fs::current_path();
  fs::current_path(from / "long");
  for (int i = 0; i < 22; ++i) fs::current_path(std::string(200, 'l'));
  fs::remove("deep.jpg");
  for (int i = 0; i < 22; ++i) {
    fs::current_path("..");
    fs::remove(std::string(200, 'l'));
  }
  fs::current_path(cwd);
}

// ---- the Mac archive ----

std::string fromHex(std::string_view hex) {
  std::string out;
  // Reads pairs of hex digits; an odd last digit is ignored.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

struct Entry {
  std::string name;
  std::string data;
  uint32_t mode;  // Unix mode, with the file type
  int32_t method;
};

// Three folders and three files in one bundle: the program is marked executable and is not a
// Mach-O file, Info.plist is 20,000 repeated bytes so deflate shrinks it, and PkgInfo is stored.
std::vector<Entry> fixtureEntries() {
  std::string squeezable(20000, 'a');
  return {
      {"Pelorin for Mac.app/", "", 040755, ZIP_CM_STORE},
      {"Pelorin for Mac.app/Contents/", "", 040755, ZIP_CM_STORE},
      {"Pelorin for Mac.app/Contents/MacOS/", "", 040755, ZIP_CM_STORE},
      {"Pelorin for Mac.app/Contents/MacOS/Pelorin for Mac", "\x7f" "ELF program", 0100755, ZIP_CM_DEFLATE},
      {"Pelorin for Mac.app/Contents/Info.plist", squeezable, 0100644, ZIP_CM_DEFLATE},
      {"Pelorin for Mac.app/Contents/PkgInfo", "APPL????", 0100644, ZIP_CM_STORE},
  };
}

std::string makeZip(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  // The archive is written into memory; zip_source_keep stops zip_close from freeing the buffer so
  // its bytes can be read back afterwards.
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  for (const auto& e : entries) {
    zip_int64_t i;
    if (e.name.ends_with('/')) {
      i = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      zip_source_t* data = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      i = zip_file_add(za, e.name.c_str(), data, ZIP_FL_ENC_UTF_8);
      zip_set_file_compression(za, i, e.method, 9);
    }
    // The Unix mode with its file type goes in the upper 16 bits of the external attributes.
    zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, e.mode << 16);
    // A fixed time makes the entries' times comparable before and after renaming.
    zip_file_set_mtime(za, i, 1700000000, 0);
  }
  EXPECT_EQ(zip_close(za), 0);
  zip_stat_t st;
  zip_source_stat(src, &st);
  zip_source_open(src);
  std::string out(st.size, '\0');
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

struct Seen {
  std::string name;
  uint16_t method;
  uint32_t crc;
  uint64_t size;
  uint64_t compSize;
  time_t mtime;
  uint32_t attributes;
  uint8_t opsys;
  std::string stored;  // the bytes as they lie in the archive
  std::string data;    // the bytes once read out
};

std::vector<Seen> readZip(const std::string& bytes) {
  std::vector<Seen> out;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  // ZIP_CHECKCONS makes libzip check the archive's records against each other, so a damaged result
  // fails to open here.
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (!za) {
    ADD_FAILURE() << "not a zip archive";
    zip_source_free(src);
    return out;
  }
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, i, 0, &st);
    Seen s{st.name, st.comp_method, st.crc, st.size, st.comp_size, st.mtime, 0, 0, "", ""};
    zip_file_get_external_attributes(za, i, 0, &s.opsys, &s.attributes);
    // A failed open or short read returns a marker text, so any comparison against it fails
    // visibly.
    auto readOut = [&](zip_flags_t flags, uint64_t n) {
      std::string buf(n, '\0');
      zip_file_t* f = zip_fopen_index(za, i, flags);
      if (!f) return std::string("(cannot open)");
      zip_int64_t got = n ? zip_fread(f, buf.data(), n) : 0;
      zip_fclose(f);
      return got == static_cast<zip_int64_t>(n) ? buf : std::string("(short)");
    };
    // ZIP_FL_COMPRESSED reads the raw stored bytes, letting the test show that entries were copied
    // rather than recompressed.
    s.stored = readOut(ZIP_FL_COMPRESSED, st.comp_size);
    s.data = readOut(0, st.size);
    out.push_back(s);
  }
  // Closes without writing anything back.
  zip_discard(za);
  return out;
}

TEST(MacHelper, RenamesTheBundleAndKeepsEveryEntryAsStored) {
  std::string carried = makeZip(fixtureEntries());
  std::vector<Seen> before = readZip(carried);
  ASSERT_EQ(before.size(), 6u);
  // Index 4 is Info.plist, which must really be compressed for the stored-bytes check to mean
  // anything.
  ASSERT_EQ(before[4].method, ZIP_CM_DEFLATE);
  ASSERT_LT(before[4].compSize, before[4].size);
  ASSERT_EQ(before[5].method, ZIP_CM_STORE);

  struct Row {
    const char* host;
    const char* folder;  // empty: the carried archive unchanged
  } rows[] = {
      {"192.168.1.20:8765", "Pelorin for Mac 192.168.1.20 441350.app/"},
      {"192.168.1.20:9000", "Pelorin for Mac 192.168.1.20 9000 441350.app/"},
      {"192.168.1.20", "Pelorin for Mac 192.168.1.20 441350.app/"},
      {"[::ffff:192.168.1.20]:8765", "Pelorin for Mac ::ffff:192.168.1.20 441350.app/"},
      {"pelorin-box.local:8765", ""},
      {"[fe80::1]:8765", ""},
      {"192.168.1.020:8765", ""},
      {"192.168.1.20:../../x", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.host);
    std::string got = namedMacHelper(carried, row.host, "441350");
    if (!*row.folder) {
      EXPECT_EQ(got, carried);
      continue;
    }
    std::vector<Seen> after = readZip(got);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      SCOPED_TRACE(before[i].name);
      // Each name keeps its part after the old bundle folder and gains the new folder in front.
      EXPECT_EQ(after[i].name, row.folder + before[i].name.substr(std::string("Pelorin for Mac.app/").size()));
      EXPECT_EQ(after[i].method, before[i].method);
      EXPECT_EQ(after[i].crc, before[i].crc);
      EXPECT_EQ(after[i].size, before[i].size);
      EXPECT_EQ(after[i].compSize, before[i].compSize);
      EXPECT_EQ(after[i].mtime, before[i].mtime);
      EXPECT_EQ(after[i].opsys, before[i].opsys);
      EXPECT_EQ(after[i].attributes, before[i].attributes);
      EXPECT_EQ(after[i].stored, before[i].stored);  // copied, not recompressed
      EXPECT_EQ(after[i].data, before[i].data);
    }
    // Index 3 is the program, which must stay an executable regular file.
    EXPECT_EQ(after[3].attributes >> 16, 0100755u);
  }
}

// Entries before the first renamed one are kept as they lie (libzip then copies the start of the
// archive as it is); the archive handed out must still be whole, and the carried bytes untouched.
TEST(MacHelper, EntriesAheadOfTheBundleStayAsTheyAre) {
  // Runs with one and with three ordinary entries placed before the bundle.
  for (size_t ahead : {1u, 3u}) {
    SCOPED_TRACE(ahead);
    std::vector<Entry> entries;
    for (size_t i = 0; i < ahead; ++i)
      entries.push_back({"Other " + std::to_string(i) + ".txt", std::string(300 + i, 'x'), 0100644, ZIP_CM_STORE});
    for (auto& e : fixtureEntries()) entries.push_back(e);
    const std::string carried = makeZip(entries);
    const std::string copy = carried;
    std::vector<Seen> before = readZip(carried);
    std::string got = namedMacHelper(carried, "10.0.0.7:8765", "441350");
    // The input archive must not be changed by the rename.
    EXPECT_EQ(carried, copy);
    std::vector<Seen> after = readZip(got);
    ASSERT_EQ(after.size(), before.size());
    for (size_t i = 0; i < after.size(); ++i) {
      std::string want = i < ahead ? before[i].name
                                   : "Pelorin for Mac 10.0.0.7 441350.app/" +
                                         before[i].name.substr(std::string("Pelorin for Mac.app/").size());
      EXPECT_EQ(after[i].name, want);
      EXPECT_EQ(after[i].data, before[i].data);
    }
  }
}

TEST(MacHelper, AnythingUnreadableIsHandedOutAsItIs) {
  // An archive whose program cannot be copied (its local header is broken), behind an entry that
  // keeps its name: the rename fails only while the archive is being written out.
  std::vector<Entry> entries{{"Other.txt", "kept as it is", 0100644, ZIP_CM_STORE}};
  for (auto& e : fixtureEntries()) entries.push_back(e);
  std::string brokenLater = makeZip(entries);
  size_t program = brokenLater.find("Pelorin for Mac.app/Contents/MacOS/Pelorin for Mac");
  ASSERT_NE(program, std::string::npos);
  // A local file header has 30 fixed bytes before the name, and bytes 28 and 29 give the extra
  // field's length; 0xffff points far past the end of the archive.
  brokenLater[program - 30 + 28] = '\xff';  // its local header's extra field: far past the end
  brokenLater[program - 30 + 29] = '\xff';
  // Found by fuzzing: an entry that stays, then a renamed one whose records disagree. It may be
  // handed out renamed or as it is, but the carried bytes must stay whole (no memory freed twice).
  std::string mangled = fromHex(
      "504b03041400000040008318225c63f3f3ad04000000040000000b0000004f746c65722e6170702f7864617461504b030414"
      "00000000008318225c0000000000000000000000002300000050656c6f72696e20666f72204d61632e6170702f436f6e7465"
      "6e74732f4d61634f532f504b010214031400000000008318225c63f3f3ad04000000040000000b0000000000000000000000"
      "a481000000004f746865722e6170702f78504b010214031400000000008318225c0000000000000000000000002300000000"
      "0000000000100013beda00000050656c6f72696e20666f72204d61632e6170702f436f6e74656e7400000000000000000000"
      "00000000000000000000000000000000000000000000732f4d61634f532f504b050600000000020002008a0000006e000000"
      "0000");
  // Text that is no archive, an empty string, an archive cut to 200 bytes, and one damaged past
  // its first entry must each come back byte for byte.
  for (std::string carried : {std::string("not a zip at all"), std::string(), makeZip(fixtureEntries()).substr(0, 200),
                              brokenLater}) {
    EXPECT_EQ(namedMacHelper(carried, "192.168.1.20:8765", "441350"), carried);
  }
  const std::string copy = mangled;
  std::string got = namedMacHelper(mangled, "192.168.1.20:8765", "441350");
  EXPECT_EQ(mangled, copy);
  // Either outcome is accepted here; what matters is that the input stays whole.
  EXPECT_TRUE(got == mangled || got.find("Pelorin for Mac 192.168.1.20 441350.app/") != std::string::npos);
}

TEST(MacHelper, OnlyAMachOProgramRunsOnAMac) {
  auto entries = fixtureEntries();
  EXPECT_FALSE(macHelperRunsOnMac(makeZip(entries)));
  // The fixture's program is replaced in turn by data with two different leading byte patterns,
  // the second named universal, and each is accepted; an empty archive is not.
  entries[3].data = std::string("\xcf\xfa\xed\xfe", 4) + "rest";
  EXPECT_TRUE(macHelperRunsOnMac(makeZip(entries)));
  entries[3].data = std::string("\xca\xfe\xba\xbe", 4) + "universal";
  EXPECT_TRUE(macHelperRunsOnMac(makeZip(entries)));
  EXPECT_FALSE(macHelperRunsOnMac(""));
}

TEST(MacHelper, BundleNames) {
  EXPECT_EQ(macBundleName("10.0.0.5:8765", "100000"), "Pelorin for Mac 10.0.0.5 100000.app/");
  // An empty port, an octet above 255 and an address with only three octets give no bundle name.
  EXPECT_EQ(macBundleName("10.0.0.5:", "100000"), std::nullopt);
  EXPECT_EQ(macBundleName("10.0.0.256:8765", "100000"), std::nullopt);
  EXPECT_EQ(macBundleName("10.0.0:8765", "100000"), std::nullopt);
}

}  // namespace

namespace {

TEST(ComputerCheck, AMissingChosenPlaceIs507) {
  TestApp t;
  App& app = *t.app;
  fs::path chosen = t.dir.path() / "usb";
  fs::create_directories(chosen);
  {
    std::lock_guard lock(app.state.mu);
    // The place is set under the state lock and then removed, so the check finds it missing.
    setPlace(app, toUtf8(chosen));
  }
  fs::remove_all(chosen);
  int status = 0;
  json answer = check(app, {{"from", "Mac"}, {"files", json::array()}}, &status);
  // The reply carries placeProblem's own text, which must not be empty.
  EXPECT_EQ(status, 507);
  EXPECT_EQ(answer["error"], placeProblem(*app.places.get()));
  EXPECT_FALSE(answer["error"].get<std::string>().empty());
}

}  // namespace
