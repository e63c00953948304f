/*
 * Drives the start, chunk and finish upload handlers end to end with fake requests, then checks
 * the shared state, the day folder and the log. Each handler call goes through `call`, which runs
 * the handler and parses its JSON reply. A start returns an id. A chunk writes a piece at an
 * offset into that upload's ".partial" file. A finish renames the file into place once every byte
 * is covered. Counters are read under app.state.mu and compared as whole snapshots, so a test can
 * show that a refused request changed nothing.
 */
#include "pc/arrive/uploads.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <future>
#include <latch>
#include <optional>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "common/protocol.h"
#include "pc/handlers.h"
#include "pc/window/housekeeping.h"
#include "pc/arrive/names.h"
#include "tests/support/test_app.h"
#include "tests/support/fake_request.h"

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;


// What a handler answered: the status, the raw body, and the body parsed as JSON when there is
// one.
struct Reply {
  int status = 0;
  std::string body;
  json j;
};

using HandlerFn = void (*)(App&, http::Request&, http::Response&);

Reply call(App& app, HandlerFn h, http::Request& req) {
  http::Response res;
  h(app, req, res);
  Reply r{res.status, res.body, json()};
  // Passing false to parse makes a body that is not JSON yield a discarded value rather than
  // throw, so tests on error bodies still reach their assertions.
  if (!res.body.empty()) r.j = json::parse(res.body, nullptr, false);
  return r;
}

// The whole file, or its first `limit` bytes.
std::string readAll(const fs::path& p, size_t limit = SIZE_MAX) {
  std::error_code ec;
  // With a limit, only a prefix is read: readAll(tmp, 64) on an 8-byte upload file reads all 8
  // bytes, and on a larger one only the first 64.
  std::string s(std::min<size_t>(fs::file_size(p, ec), limit), '\0');
  if (ec) return {};
  std::ifstream(p, std::ios::binary).read(s.data(), static_cast<std::streamsize>(s.size()));
  return s;
}

void writeText(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Bytes that differ from one offset to the next, so a piece written at the wrong place shows.
std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  // The seed is spread before the first step, and the +1 keeps seed 0 from starting at zero. Each
  // later step multiplies and adds, and only the top 8 bits of the state become the byte.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1664525u + 1013904223u;
    s[i] = static_cast<char>(x >> 24);
  }
  return s;
}

class Uploads : public ::testing::Test {
 public:
  // The fields are initialised in declaration order, so `t` must come first: app, root and day are
  // all read from it.
  TestApp t;
  App& app = *t.app;
  fs::path root = t.place().root;
  fs::path day = t.place().day;

  Reply start(const json& body) { return startRaw(body.dump()); }
  Reply startRaw(const std::string& body, const std::string& method = "POST") {
    FakeRequest req(method, "/p/t/start", body);
    return call(app, startUpload, req);
  }
  // Uses EXPECT rather than ASSERT and falls back to an empty id. A failed start then shows up as
  // later "unknown upload" answers instead of ending the helper early.
  std::string startId(const json& body) {
    Reply r = start(body);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_TRUE(r.j.contains("id")) << r.body;
    return r.j.value("id", "");
  }
  Reply put(const std::string& id, const std::string& off, const std::string& body, const std::string& method = "PUT") {
    FakeRequest req(method, "/p/t/chunk?id=" + id + "&off=" + off, body);
    return call(app, putChunk, req);
  }
  // Integer offsets are turned into their decimal text. Tests of malformed offsets call the string
  // overload directly.
  Reply put(const std::string& id, int64_t off, const std::string& body) { return put(id, std::to_string(off), body); }
  Reply finish(const std::string& id) {
    FakeRequest req("POST", "/p/t/finish?id=" + id, "");
    return call(app, finishUpload, req);
  }
  // A whole file through start, pieces of at most `piece` bytes, and finish.
  Reply send(const std::string& name, const std::string& content, size_t piece = 1 << 20) {
    std::string id = startId({{"name", name}, {"size", content.size()}});
    for (size_t off = 0; off < content.size(); off += piece) {
      Reply r = put(id, static_cast<int64_t>(off), content.substr(off, piece));
      EXPECT_EQ(r.status, 204) << r.body;
    }
    return finish(id);
  }

  // Uses at(), so asking for an id no longer in the table throws std::out_of_range. Tests
  // therefore read what they need from an upload before finishing or dropping it.
  const upload& up(const std::string& id) { return app.state.uploads.at(id); }
  std::string logText() {
    // The log is drained before its file is read, because the assertions on log lines read only
    // the file.
    app.log.drain();
    return readFileText(app.log.logFile()).value_or("");
  }
  // The path of a saved file relative to the save place, as the recent list and the log show it,
  // for example "<day folder>/empty.jpg".
  std::string dayRel(const std::string& name) { return toUtf8(day.filename()) + "/" + name; }
  std::vector<std::string> dayFiles() {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(day, ec)) out.push_back(toUtf8(e.path().filename()));
    std::sort(out.begin(), out.end());
    return out;
  }
  // A snapshot of the six numbers a request may change. The defaulted == compares all of them, so
  // one EXPECT_EQ proves that nothing moved.
  struct Counters {
    int64_t files, bytes, skipped, speed;
    size_t recent, inTable;
    bool operator==(const Counters&) const = default;
  };
  Counters counters() {
    std::lock_guard lock(app.state.mu);
    const State& s = app.state;
    // The order follows the struct: files, bytes, skipped, speed counter, recent-list length,
    // upload-table size.
    return {s.files, s.bytes, s.skipped, s.speedCounter, s.recent.size(), s.uploads.size()};
  }
};

TEST_F(Uploads, EmptyFileIsSavedWithTheSendersTime) {
  // "modified" is in milliseconds. 1700000000123 ms splits into 1700000000 s and 123 ms, and 123
  // ms is 123000000 ns, which are the mtime fields checked below. The access time gets the same
  // seconds.
  Reply s = start({{"name", "DCIM/empty.jpg"}, {"size", 0}, {"modified", 1700000000123}});
  ASSERT_EQ(s.status, 200);
  // The reply to a start from a phone carries only the id: no "have" list and no "skip".
  ASSERT_EQ(s.j.size(), 1u) << s.body;
  std::string id = s.j["id"];
  EXPECT_TRUE(fs::exists(day / "empty.jpg.partial"));

  Reply f = finish(id);
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.body, "{\"saved\":\"empty.jpg\"}\n");
  fs::path saved = day / "empty.jpg";
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(fs::file_size(saved), 0u);
  EXPECT_FALSE(fs::exists(day / "empty.jpg.partial"));
  struct stat st{};
  ASSERT_EQ(::stat(saved.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
  EXPECT_EQ(st.st_atim.tv_sec, 1700000000);

  // One file, zero bytes, nothing skipped, no speed (no piece was sent), one entry in the recent
  // list, and the upload gone from the table.
  EXPECT_EQ(counters(), (Counters{1, 0, 0, 0, 1, 0}));
  {
    std::lock_guard lock(app.state.mu);
    const doneFile& d = app.state.recent.front();
    EXPECT_EQ(d.Name, "empty.jpg");
    EXPECT_EQ(d.Rel, dayRel("empty.jpg"));
    EXPECT_EQ(d.Size, 0);
    EXPECT_EQ(d.At.size(), 8u);
  }
  EXPECT_NE(logText().find("saved " + dayRel("empty.jpg") + " (0 bytes)\n"), std::string::npos);
  // Finish takes the upload out of the table, so its id is unknown afterwards and a second finish
  // gets 400.
  EXPECT_EQ(finish(id).status, 400) << "a finished upload cannot be finished again";
}

TEST_F(Uploads, TwoStartsOfOneNameReserveTwoNames) {
  std::string a = pattern(3000, 1), b = pattern(3000, 2);
  std::string first = startId({{"name", "IMG_0001.JPG"}, {"size", a.size()}});
  std::string second = startId({{"name", "IMG_0001.JPG"}, {"size", b.size()}});
  EXPECT_NE(first, second);
  // The sorted listing puts the twin first because a space (0x20) sorts before a dot (0x2E). The
  // second start inserts " (2)" before the extension.
  EXPECT_EQ(dayFiles(), (std::vector<std::string>{"IMG_0001 (2).JPG.partial", "IMG_0001.JPG.partial"}));
  EXPECT_EQ(up(second).name, "IMG_0001 (2).JPG");

  // The later one finishes first and still keeps its own name.
  EXPECT_EQ(put(second, 0, b).status, 204);
  // Each upload keeps the name given at its start, whatever the order of finishing.
  EXPECT_EQ(finish(second).body, "{\"saved\":\"IMG_0001 (2).JPG\"}\n");
  EXPECT_EQ(put(first, 0, a).status, 204);
  EXPECT_EQ(finish(first).body, "{\"saved\":\"IMG_0001.JPG\"}\n");
  EXPECT_EQ(readAll(day / "IMG_0001.JPG"), a);
  EXPECT_EQ(readAll(day / "IMG_0001 (2).JPG"), b);
}

// Phones starting the same name at the same moment: each start gets a name of its own, and every
// file arrives whole under the name its start was given, none emptied or written over by another.
TEST_F(Uploads, ManyStartsOfOneNameAtOnceEachGetTheirOwnName) {
  constexpr int kStarts = 20;
  std::vector<std::string> contents, ids(kStarts);
  for (int i = 0; i < kStarts; ++i) contents.push_back(pattern(3000 + static_cast<size_t>(i), 100 + i));
  {
    // The latch holds every thread until all 20 have built their request, so the starts race as
    // closely as the test can make them. The jthreads join when the block ends, which must happen
    // before ids is read.
    std::latch go(kStarts);
    std::vector<std::jthread> phones;
    for (int i = 0; i < kStarts; ++i)
      phones.emplace_back([&, i] {
        FakeRequest req("POST", "/p/t/start", json({{"name", "IMG_0001.JPG"}, {"size", contents[i].size()}}).dump());
        // Each thread gets its own address, so the starts count as 20 different senders rather
        // than one.
        req.remote = "10.0.0." + std::to_string(i + 1) + ":5000";
        go.arrive_and_wait();
        Reply r = call(app, startUpload, req);
        ids[i] = r.j.value("id", "");
      });
  }
  std::set<std::string> names;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_FALSE(ids[i].empty()) << "start " << i;
    names.insert(up(ids[i]).name);
  }
  // Twenty starts of one name must end up as IMG_0001.JPG plus the twins "(2)" through "(20)",
  // which are checked below.
  EXPECT_EQ(names.size(), static_cast<size_t>(kStarts)) << "two starts were given one name";
  EXPECT_EQ(dayFiles().size(), static_cast<size_t>(kStarts)) << "two starts share one \".partial\" file";

  std::set<std::string> saved;
  for (int i = 0; i < kStarts; ++i) {
    ASSERT_EQ(put(ids[i], 0, contents[i]).status, 204);
    Reply r = finish(ids[i]);
    ASSERT_EQ(r.status, 200) << r.body;
    std::string name = r.j.value("saved", "");
    saved.insert(name);
    // Each content has its own seed and length, so a piece written into another start's file would
    // show up here.
    EXPECT_EQ(readAll(day / name), contents[i]) << name;
  }
  EXPECT_EQ(saved.size(), static_cast<size_t>(kStarts));
  EXPECT_TRUE(saved.contains("IMG_0001.JPG"));
  EXPECT_TRUE(saved.contains("IMG_0001 (20).JPG"));
  EXPECT_EQ(dayFiles().size(), static_cast<size_t>(kStarts)) << "nothing left over";
}

// A start whose file cannot be made gives its name back: the next start of the name gets it.
TEST_F(Uploads, AStartThatCannotMakeItsFileGivesItsNameBack) {
  // A directory sits where the ".partial" file should go, so creating the file fails and the start
  // answers 500.
  fs::create_directories(day / "bad.jpg.partial");  // the file cannot be made there
  EXPECT_EQ(start({{"name", "bad.jpg"}, {"size", 3}}).status, 500);
  EXPECT_EQ(counters().inTable, 0u);
  fs::remove(day / "bad.jpg.partial");
  // After the directory is removed, the name comes back without " (2)": the failed start left no
  // reservation behind.
  EXPECT_EQ(up(startId({{"name", "bad.jpg"}, {"size", 3}})).name, "bad.jpg");
}

// A repeated piece covers the same bytes, so gotBytes and the speed counter stay at 8 instead of
// 12, and `got` holds one entry each for offsets 0 and 4. A chunk sent by POST is also taken.
TEST_F(Uploads, APieceSentTwiceCountsOnce) {
  std::string id = startId({{"name", "a.jpg"}, {"size", 8}});
  EXPECT_EQ(put(id, 0, "abcd").status, 204);
  EXPECT_EQ(put(id, 0, "abcd").status, 204);
  EXPECT_EQ(put(id, "4", "efgh", "POST").status, 204);
  EXPECT_EQ(up(id).gotBytes, 8);
  EXPECT_EQ(up(id).got.size(), 2u);
  EXPECT_EQ(counters().speed, 8);
  EXPECT_EQ(finish(id).status, 200);
  EXPECT_EQ(readAll(day / "a.jpg"), "abcdefgh");
}

TEST_F(Uploads, FinishWithPiecesMissingWaitsForThem) {
  // The 409 text below shows 8388608 bytes after two pieces, so kPiece is 4194304 here. The third
  // put sends the remaining 1611392 bytes in one piece.
  constexpr size_t kSize = 10'000'000, kPiece = protocol::kPiece;
  std::string data = pattern(kSize, 7);
  std::string id = startId({{"name", "clip.mp4"}, {"size", kSize}});
  // The ".partial" file already has the full 10000000 bytes before any piece arrives.
  EXPECT_EQ(fs::file_size(day / "clip.mp4.partial"), kSize) << "the space is claimed at start";
  EXPECT_EQ(put(id, 0, data.substr(0, kPiece)).status, 204);
  EXPECT_EQ(put(id, kPiece, data.substr(kPiece, kPiece)).status, 204);

  Reply early = finish(id);
  EXPECT_EQ(early.status, 409);
  EXPECT_EQ(early.body, "{\"error\":\"missing pieces: have 8388608 of 10000000 bytes\"}\n");
  // A finish refused for missing pieces leaves the upload in the table, so more pieces can still
  // arrive.
  EXPECT_EQ(counters().inTable, 1u);

  EXPECT_EQ(put(id, 2 * kPiece, data.substr(2 * kPiece)).status, 204);
  EXPECT_EQ(finish(id).body, "{\"saved\":\"clip.mp4\"}\n");
  EXPECT_TRUE(readAll(day / "clip.mp4") == data);
  // One file of 10000000 bytes, nothing skipped, a speed of 10000000, one entry in the recent
  // list, and an empty table.
  EXPECT_EQ(counters(), (Counters{1, 10'000'000, 0, 10'000'000, 1, 0}));
}

// Pieces count by the bytes they cover: overlaps cannot hide a gap, and a piece sent again with
// another length still fills what it covers.
TEST_F(Uploads, FinishNeedsEveryByteCovered) {
  constexpr int64_t M = 1 << 20;
  struct Piece {
    int64_t off, len;
  };
  struct Row {
    const char* name;
    int64_t size;
    std::vector<Piece> pieces;
    int64_t have;  // bytes covered after the pieces
  } rows[] = {
      {"two halves that overlap leave the end unsent", 8 * M, {{0, 4 * M}, {2 * M, 4 * M}}, 6 * M},
      {"the same offset again, longer", 8, {{0, 4}, {0, 8}}, 8},
      {"the same offset again, shorter", 8, {{0, 8}, {0, 4}}, 8},
      {"overlapping pieces that cover it all", 10, {{0, 6}, {4, 6}}, 10},
      {"a piece inside another", 10, {{0, 10}, {3, 2}}, 10},
      {"pieces out of order that join up", 10, {{6, 4}, {0, 3}, {3, 3}}, 10},
      {"a gap in the middle", 10, {{0, 4}, {5, 5}}, 9},
      {"one piece spanning two earlier ones", 10, {{0, 2}, {8, 2}, {1, 8}}, 10},
  };
  // Each row starts its own "f.bin". The counters are snapshotted per row because the speed
  // counter keeps growing across rows. In the first row, pieces [0,4M) and [2M,6M) cover 6M of 8M.
  // In the gap row, [0,4) and [5,10) cover 9 of 10.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string data = pattern(static_cast<size_t>(row.size), 3);
    std::string id = startId({{"name", "f.bin"}, {"size", row.size}});
    Counters c = counters();
    for (const auto& p : row.pieces)
      EXPECT_EQ(put(id, p.off, data.substr(static_cast<size_t>(p.off), static_cast<size_t>(p.len))).status, 204);
    EXPECT_EQ(up(id).gotBytes, row.have);
    EXPECT_EQ(counters().speed - c.speed, row.have) << "the speed counts each byte once";
    // The final path is taken before finish, because finish removes the entry and up() would throw
    // afterwards.
    fs::path final = up(id).final;
    Reply r = finish(id);
    if (row.have == row.size) {
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_TRUE(readAll(final) == data);
      // The saved file is removed so later rows, which reuse the name and the same pattern seed,
      // do not find it.
      fs::remove(final);
    } else {
      EXPECT_EQ(r.status, 409);
      EXPECT_EQ(r.j.value("error", ""), "missing pieces: have " + std::to_string(row.have) + " of " +
                                            std::to_string(row.size) + " bytes");
      // Sending what is missing lets it finish, whole.
      EXPECT_EQ(put(id, 0, data).status, 204);
      EXPECT_EQ(finish(id).status, 200);
      EXPECT_TRUE(readAll(final) == data);
      fs::remove(final);
    }
  }
}

// Offsets and sizes from outside reach the edges of 64-bit integers; every check must hold there
// (the sanitized build stops at an overflow).
TEST_F(Uploads, NumbersAtTheEdgesAreRefusedNotOverflowed) {
  // A speed test can declare INT64_MAX bytes without touching the drive, so offsets can be tried
  // right at the top of the range.
  std::string id = startId({{"size", INT64_MAX}, {"test", true}});
  struct Row {
    std::string off;
    std::string body;
    int status;
  } rows[] = {
      {std::to_string(INT64_MAX - 2), "abcdefgh", 400},
      {std::to_string(INT64_MAX), "a", 400},
      {std::to_string(INT64_MAX), "", 204},
      {std::to_string(INT64_MAX - 8), "abcdefgh", 204},
  };
  // Offset INT64_MAX-2 plus 8 bytes would pass the end. INT64_MAX plus 1 byte also passes it. An
  // empty piece at INT64_MAX and 8 bytes at INT64_MAX-8 both end exactly at INT64_MAX, so those
  // two are taken.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.off);
    EXPECT_EQ(put(id, row.off, row.body).status, row.status);
  }
  // Numbers written as doubles far outside the range of a size are bad requests, not conversions.
  for (const char* body : {"{\"size\":1e19}", "{\"size\":9.3e18}", "{\"size\":-1e300}", "{\"modified\":1e300}",
                           "{\"size\":9223372036854775808}"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(startRaw(body).status, 400);
  }
  // 2e3 is a double with a whole value of 2000 inside the range, so it is taken as a size. The
  // shape test refuses 1.5.
  EXPECT_EQ(startRaw("{\"size\":2e3,\"test\":true}").status, 200);
}

// Whatever the phone calls a photo, it arrives under a name the drive takes, twins included, and
// one the next start's clean-up leaves alone.
TEST_F(Uploads, AnyNameArrivesAndStays) {
  std::string accented;
  // Two bytes per accented letter, so 200 letters make 400 bytes.
  for (int i = 0; i < 200; ++i) accented += "\xC3\xA9";
  struct Row {
    const char* name;
    std::string asked;
    std::string saved;
  } rows[] = {
      {"named like an unfinished arrival", "IMG_9.JPG.partial", "IMG_9.JPG_partial"},
      {"248 bytes", std::string(244, 'a') + ".jpg", std::string(235, 'a') + ".jpg"},
      {"255 bytes", std::string(251, 'b') + ".jpg", std::string(235, 'b') + ".jpg"},
      {"400 bytes of accents", accented + ".heic", accented.substr(0, 234) + ".heic"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row is sent three times and must come back as the name, then its second twin, then its
    // third twin.
    for (const std::string& want : {row.saved, twinName(row.saved, 2), twinName(row.saved, 3)}) {
      Reply r = send(row.asked, "abc");
      EXPECT_EQ(r.status, 200) << r.body;
      EXPECT_EQ(r.j.value("saved", ""), want);
      // Different content each time, so none is dropped as a copy of the first.
      fs::path p = day / fromUtf8(want);
      EXPECT_EQ(readAll(p), "abc");
      // After the check, the length of the name is appended as text, so the next send of "abc" is
      // not the same content as this one.
      std::ofstream(p, std::ios::binary | std::ios::app) << want.size();
    }
  }
  auto before = dayFiles();
  cleanPartials(app);
  EXPECT_EQ(dayFiles(), before);
  // Four rows of three names each, all still present after the clean-up.
  EXPECT_EQ(before.size(), 12u);
}

// A sender's unfinished starts are bounded: past the bound the start idle longest makes room
// once it has been idle a minute, else the start is refused; other senders are not affected.
TEST_F(Uploads, OpenUploadsAreBoundedPerSender) {
  auto startFrom = [&](const std::string& remote, const std::string& name) {
    FakeRequest req("POST", "/p/t/start", json({{"name", name}, {"size", 4}}).dump());
    req.remote = remote;
    return call(app, startUpload, req);
  };
  std::vector<std::string> ids;
  for (size_t i = 0; i < kOpenPerClient; ++i) {
    Reply r = startFrom("10.0.0.5:1000", "f" + std::to_string(i) + ".jpg");
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.j["id"]);
    // Starts 100 ms apart give each upload a distinct age, with ids[0] the oldest and ids[1] next.
    t.clock.advance(100ms);
  }
  Reply refused = startFrom("10.0.0.5:1001", "late.jpg");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.j.value("error", ""), kTooManyOpen);
  EXPECT_EQ(startFrom("10.0.0.6:1000", "other.jpg").status, 200) << "another sender still sends";

  // The first one keeps getting pieces; the second is the one idle longest once a minute passes.
  t.clock.advance(kIdleBeforeDrop - 5s);
  EXPECT_EQ(put(ids[0], 0, "abcd").status, 204);
  t.clock.advance(30s);
  // The temp path is read before the drop, because up() cannot find ids[1] afterwards.
  fs::path dropped = up(ids[1]).tmp;
  Reply made = startFrom("10.0.0.5:1002", "late.jpg");
  EXPECT_EQ(made.status, 200) << made.body;
  EXPECT_FALSE(fs::exists(dropped));
  EXPECT_EQ(put(ids[1], 0, "abcd").body, "{\"error\":\"unknown upload\"}\n");
  EXPECT_EQ(finish(ids[0]).status, 200);
  EXPECT_NE(logText().find("dropped f1.jpg: nothing arrived for it while others waited"), std::string::npos);
}

// What a client is told about a failure names paths inside the save place relative to it, never
// the person's home; the log keeps the whole path.
TEST_F(Uploads, ErrorsNamePathsRelativeToThePlace) {
  fs::create_directories(day / "bad.jpg.partial");  // the file cannot be made there
  Reply r = start({{"name", "bad.jpg"}, {"size", 3}});
  EXPECT_EQ(r.status, 500);
  std::string text = r.j.value("error", "");
  EXPECT_EQ(text.find(toUtf8(root)), std::string::npos) << text;
  EXPECT_EQ(text.find(toUtf8(t.home())), std::string::npos) << text;
  // The client sees the day folder and file name relative to the save place, followed by a colon.
  // The log line checked next has the absolute path.
  EXPECT_NE(text.find(" " + dayRel("bad.jpg.partial") + ":"), std::string::npos) << text;
  EXPECT_NE(logText().find(toUtf8(day / "bad.jpg.partial")), std::string::npos);
}

// A full drive is named as a person finds it: on Linux the mount point that holds the save place.
TEST_F(Uploads, AFullDriveIsNamedByItsMountPoint) {
  // With no free space reported, roomFor names the drive as full.
  t.free = 0;
  fs::create_directories(root);
  std::string mount;
  // GNU stat's %m prints the mount point that holds a path. Its trailing newline is stripped
  // below.
  if (FILE* f = ::popen(("stat -c %m '" + toUtf8(root) + "'").c_str(), "r")) {
    char buf[4096];
    while (std::fgets(buf, sizeof buf, f)) mount += buf;
    ::pclose(f);
  }
  while (!mount.empty() && mount.back() == '\n') mount.pop_back();
  ASSERT_FALSE(mount.empty());
  EXPECT_EQ(roomFor(app, 1), "The place your photos are saved (" + mount +
                                 ") is full. Free up space, or click Change and choose another drive.");
}

TEST_F(Uploads, APieceTooBigWritesNothing) {
  struct Row {
    const char* name;
    int64_t size;
    int64_t off;
    std::string body;
    std::optional<int64_t> declared;  // Content-Length; nullopt: none (chunked)
  } rows[] = {
      {"past the end", 8, 4, "XXXXXXXX", 8},
      {"past the end, no length given", 8, 4, "XXXXXXXX", std::nullopt},
      {"one byte past the end", 8, 0, "XXXXXXXXX", 9},
      {"declared over 64 MiB", protocol::kMaxPiece + 1, 0, "XXXXXXXX", protocol::kMaxPiece + 1},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Every row opens a new upload and gives it the 4 bytes "abcd" first, so the checks can show
    // those 4 stay counted and untouched.
    std::string id = startId({{"name", "big.bin"}, {"size", row.size}});
    EXPECT_EQ(put(id, 0, "abcd").status, 204);
    fs::path tmp = up(id).tmp;
    std::string before = readAll(tmp, 64);  // every refused piece aims inside the first bytes
    Counters c = counters();

    FakeRequest req("PUT", "/p/t/chunk?id=" + id + "&off=" + std::to_string(row.off), row.body, false);
    // A missing Content-Length makes the handler find the overrun only while reading the body. It
    // must still write nothing.
    req.contentLength = row.declared;
    Reply r = call(app, putChunk, req);
    EXPECT_EQ(r.body, "{\"error\":\"piece too big\"}\n");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(readAll(tmp, 64), before);
    EXPECT_EQ(counters(), c);
    EXPECT_EQ(up(id).gotBytes, 4);
    if (row.declared && *row.declared > protocol::kMaxPiece) {
      // The declared length alone is over the limit, so not one byte of the body was consumed.
      EXPECT_EQ(req.pos, 0u) << "refused before reading";
    }
  }
}

TEST_F(Uploads, ChunkRefusesWhatNamesNoPlaceInAnUpload) {
  std::string id = startId({{"name", "a.jpg"}, {"size", 8}});
  struct Row {
    std::string target;
  } rows[] = {
      {"id=nope&off=0"},       {"off=0"},          {"id=" + id},           {"id=" + id + "&off="},
      {"id=" + id + "&off=x"}, {"id=" + id + "&off=-1"}, {"id=" + id + "&off=+1"}, {"id=" + id + "&off=1.0"},
      {"id=" + id + "&off=9"}, {"id=" + id + "&off=99999999999999999999"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.target);
    // None of these names an upload and a valid offset. The cases are: an unknown id, no id, no
    // offset, an empty offset, text, a sign, a fraction, past the size of 8, and a number too long
    // for 64 bits. Every one gets the same "unknown upload".
    FakeRequest req("PUT", "/p/t/chunk?" + row.target, "");
    Reply r = call(app, putChunk, req);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"unknown upload\"}\n");
  }
  // The end of the file is a place: an empty piece there is taken and adds nothing.
  Reply atEnd = put(id, 8, "");
  EXPECT_EQ(atEnd.status, 204);
  EXPECT_EQ(atEnd.body, "");
  EXPECT_EQ(up(id).gotBytes, 0);
  EXPECT_EQ(counters().speed, 0);
}

TEST_F(Uploads, AnInterruptedPieceIsNotCounted) {
  std::string id = startId({{"name", "a.jpg"}, {"size", 8}});
  FakeRequest req("PUT", "/p/t/chunk?id=" + id + "&off=0", "abcdefgh");
  // The body read breaks off partway, so the 3 bytes that did arrive must not count as a piece.
  req.failAt = 3;
  Reply r = call(app, putChunk, req);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, "{\"error\":\"piece interrupted: connection reset by peer\"}\n");
  EXPECT_EQ(up(id).gotBytes, 0);
  EXPECT_TRUE(up(id).got.empty());
  // The failed piece left the coverage empty, so finish is refused as incomplete until the piece
  // is sent whole.
  EXPECT_EQ(finish(id).status, 409);
  EXPECT_EQ(put(id, 0, "abcdefgh").status, 204) << "the piece can be sent again";
  EXPECT_EQ(finish(id).status, 200);
}

TEST_F(Uploads, MethodsAndUnknownIds) {
  struct Row {
    const char* name;
    HandlerFn handler;
    const char* method;
    const char* target;
    int status;
    const char* body;
  } rows[] = {
      {"start by GET", startUpload, "GET", "/p/t/start", 405, "{\"error\":\"POST only\"}\n"},
      {"start by PUT", startUpload, "PUT", "/p/t/start", 405, "{\"error\":\"POST only\"}\n"},
      {"chunk by GET", putChunk, "GET", "/p/t/chunk?id=1&off=0", 405, "{\"error\":\"PUT only\"}\n"},
      {"chunk by DELETE", putChunk, "DELETE", "/p/t/chunk?id=1&off=0", 405, "{\"error\":\"PUT only\"}\n"},
      {"finish of an unknown id, any method", finishUpload, "GET", "/p/t/finish?id=1", 400,
       "{\"error\":\"unknown upload\"}\n"},
      {"finish without an id", finishUpload, "POST", "/p/t/finish", 400, "{\"error\":\"unknown upload\"}\n"},
  };
  // The counters and the day folder are checked after all rows, to show that refused methods and
  // unknown ids change neither.
  Counters c = counters();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The body "{}" would be a valid start body, so the start rows fail on the method alone.
    FakeRequest req(row.method, row.target, "{}");
    Reply r = call(app, row.handler, req);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.body, row.body);
  }
  EXPECT_EQ(counters(), c);
  EXPECT_TRUE(dayFiles().empty());
  EXPECT_NE(logText().find("error 405: PUT only\n"), std::string::npos);
}

TEST_F(Uploads, StartRefusesBodiesOfTheWrongShape) {
  // The rows are: empty or non-JSON, a non-object, a negative size, a size of the wrong type, a
  // size of UINT64_MAX, keys of the wrong type, and a cut-off object. Each gets the same "bad
  // request" text.
  const char* rows[] = {
      "",
      "not json",
      "[]",
      "\"a.jpg\"",
      "{\"size\":-1}",
      "{\"size\":\"5\"}",
      "{\"size\":1.5}",
      "{\"size\":true}",
      "{\"size\":18446744073709551615}",
      "{\"name\":5}",
      "{\"modified\":\"yesterday\"}",
      "{\"test\":\"yes\"}",
      "{\"skipDuplicates\":1}",
      "{\"path\":[\"a\"]}",
      "{\"from\":{}}",
      "{\"name\":\"a.jpg\",\"size\":1",
  };
  for (const char* body : rows) {
    SCOPED_TRACE(body);
    Reply r = startRaw(body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"bad request\"}\n");
  }
  // Only the first 8,192 bytes are read: a longer body is cut and no longer decodes.
  json longName = {{"name", std::string(9000, 'a') + ".jpg"}, {"size", 1}};
  // This body was cut on reading, so it fails to decode and no upload or file is created.
  EXPECT_EQ(startRaw(longName.dump()).status, 400);
  EXPECT_EQ(counters().inTable, 0u);
  EXPECT_TRUE(dayFiles().empty());

  // Unknown keys are ignored, nulls count as absent, and nothing at all names a file "photo".
  Reply ok = startRaw("{\"size\":null,\"colour\":\"red\",\"name\":null}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(dayFiles(), (std::vector<std::string>{"photo.partial"}));
}

TEST_F(Uploads, AnOldComputerCarriesOnWhereItStopped) {
  // The backslash in "path" is taken as a folder separator like the slash, so the file goes under
  // "From Mac/DCIM/2019".
  json file = {{"name", "a.jpg"}, {"size", 8}, {"path", "DCIM\\2019/a.jpg"}, {"from", "Mac"}, {"modified", 0}};
  std::string id = startId(file);
  fs::path folder = root / "From Mac" / "DCIM" / "2019";
  EXPECT_EQ(up(id).final, folder / "a.jpg");
  EXPECT_EQ(put(id, 4, "efgh").status, 204);

  // The same start again, while the upload is still open, returns its id and "have": the offsets
  // of the pieces already received. Only the piece at 4 arrived.
  Reply again = start(file);
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, "{\"have\":[4],\"id\":\"" + id + "\"}\n");
  EXPECT_NE(logText().find("carrying on with a.jpg: 4 of 8 bytes already here\n"), std::string::npos);
  EXPECT_EQ(counters().inTable, 1u);

  struct Row {
    const char* name;
    json body;
    const char* final;
  } others[] = {
      {"a phone never carries on", {{"name", "a.jpg"}, {"size", 8}}, nullptr},
      {"another size is another file", {{"name", "a.jpg"}, {"size", 9}, {"path", "DCIM/2019/a.jpg"}, {"from", "Mac"}},
       "a (2).jpg"},
      {"a speed test never carries on", {{"size", 8}, {"path", "DCIM/2019/a.jpg"}, {"from", "Mac"}, {"test", true}},
       nullptr},
  };
  // None of these starts may resume: each must get a new id and no "have". value() falls back to
  // the old id, so a reply with no id fails the check. The size-9 start reserves "a (2).jpg"
  // because "a.jpg" is still held.
  for (const auto& row : others) {
    SCOPED_TRACE(row.name);
    Reply r = start(row.body);
    EXPECT_EQ(r.status, 200);
    EXPECT_FALSE(r.j.contains("have"));
    EXPECT_NE(r.j.value("id", id), id);
    if (row.final) {
      EXPECT_EQ(up(r.j["id"]).final, folder / row.final);
    }
  }

  EXPECT_EQ(put(id, 0, "abcd").status, 204);
  EXPECT_EQ(finish(id).body, "{\"saved\":\"a.jpg\"}\n");
  EXPECT_EQ(readAll(folder / "a.jpg"), "abcdefgh");
  {
    std::lock_guard lock(app.state.mu);
    // The recent list records the path relative to the save place, including the "From Mac"
    // folder.
    EXPECT_EQ(app.state.recent.front().Rel, "From Mac/DCIM/2019/a.jpg");
  }
  // Once saved, the same file is already here.
  Reply done = start(file);
  EXPECT_EQ(done.body, "{\"skip\":true}\n");
  EXPECT_EQ(counters().skipped, 1);
}

TEST_F(Uploads, SkipDuplicatesAsksTheHaveSet) {
  // The existing file is in another day folder, and its name differs in case. A match needs the
  // same name ignoring case and the same size: the size-6 start below is not skipped.
  writeText(root / "2020-01-01" / "IMG_7.JPG", "12345");
  Reply r = start({{"name", "img_7.jpg"}, {"size", 5}, {"skipDuplicates", true}});
  EXPECT_EQ(r.body, "{\"skip\":true}\n");
  EXPECT_EQ(counters().skipped, 1);
  EXPECT_NE(logText().find("skipped img_7.jpg (already on this computer)\n"), std::string::npos);
  EXPECT_EQ(start({{"name", "img_7.jpg"}, {"size", 6}, {"skipDuplicates", true}}).status, 200);

  // What is finished joins the have-set under the name the sender asked for.
  std::string id = startId({{"name", "new.jpg"}, {"size", 3}});
  EXPECT_EQ(put(id, 0, "abc").status, 204);
  EXPECT_EQ(finish(id).status, 200);
  // A finished upload joins the have-set, and "NEW.JPG" matches "new.jpg" regardless of case.
  EXPECT_EQ(start({{"name", "NEW.JPG"}, {"size", 3}, {"skipDuplicates", true}}).body, "{\"skip\":true}\n");
}

TEST_F(Uploads, ASpeedTestLeavesNothingButSpeed) {
  // The full drive refuses the file start with 507, while the speed-test starts below still
  // succeed.
  t.free = 0;  // a full drive refuses files, not speed tests
  Reply full = start({{"name", "a.jpg"}, {"size", 1}});
  EXPECT_EQ(full.status, 507);
  EXPECT_NE(full.j.value("error", "").find("is full. Free up space"), std::string::npos) << full.body;
  EXPECT_EQ(full.j.value("error", ""), roomFor(app, 1));

  constexpr size_t kPart = 1 << 20;
  std::string id = startId({{"size", 3 * kPart}, {"test", true}});
  // It never touches the drive, so it cannot fill it: no file while it runs either.
  EXPECT_TRUE(dayFiles().empty());
  std::string huge = startId({{"size", int64_t{1} << 50}, {"test", true}});
  EXPECT_TRUE(dayFiles().empty());
  // The huge test received nothing, so its finish gets 409 and it stays in the table. That is the
  // one entry counted below.
  EXPECT_EQ(finish(huge).status, 409);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(put(id, i * kPart, pattern(kPart, i)).status, 204);
  EXPECT_TRUE(dayFiles().empty());
  Reply r = finish(id);
  EXPECT_EQ(r.body, "{\"saved\":\"speed test\"}\n");
  EXPECT_TRUE(dayFiles().empty());
  // A speed test adds only to the speed counter (3 MiB). Files, bytes and the recent list stay
  // unchanged.
  EXPECT_EQ(counters(), (Counters{0, 0, 0, 3 * kPart, 0, 1}));
  EXPECT_EQ(finish(id).status, 400) << "a finished test takes no second finish";
  EXPECT_EQ(put(id, 0, "x").status, 400);
}

TEST_F(Uploads, TheRecentListKeepsTheNewest200) {
  // 201 empty files, f0 to f200, sent with no pieces. After the newest 200 are kept, f200 is at
  // the front and f0 has fallen off the back.
  for (int i = 0; i <= 200; ++i) {
    Reply r = send("f" + std::to_string(i) + ".jpg", "");
    ASSERT_EQ(r.status, 200) << r.body;
  }
  std::lock_guard lock(app.state.mu);
  EXPECT_EQ(app.state.files, 201);
  ASSERT_EQ(app.state.recent.size(), 200u);
  EXPECT_EQ(app.state.recent.front().Name, "f200.jpg");
  EXPECT_EQ(app.state.recent.back().Name, "f1.jpg");
}

TEST_F(Uploads, ANameTakenMeanwhileIsNeverReplaced) {
  std::string id = startId({{"name", "IMG.JPG"}, {"size", 3}});
  // The final name is taken by another file after the start, so finish moves to the next free twin
  // instead of replacing it.
  writeText(day / "IMG.JPG", "someone else's");
  EXPECT_EQ(put(id, 0, "new").status, 204);
  EXPECT_EQ(finish(id).body, "{\"saved\":\"IMG (2).JPG\"}\n");
  EXPECT_EQ(readAll(day / "IMG.JPG"), "someone else's");
  EXPECT_EQ(readAll(day / "IMG (2).JPG"), "new");
}

TEST_F(Uploads, AFailedRenameLeavesThePartialAndForgetsTheUpload) {
  std::string id = startId({{"name", "a.jpg"}, {"size", 3}});
  EXPECT_EQ(put(id, 0, "abc").status, 204);
  // Removing the day folder makes the rename at finish fail with the system's "No such file or
  // directory" text.
  fs::remove_all(day);  // the folder went away under the upload
  Reply r = finish(id);
  EXPECT_EQ(r.status, 500);
  EXPECT_NE(r.j.value("error", "").find("No such file or directory"), std::string::npos) << r.body;
  // A failed finish still takes the upload out of the table, and no file is counted.
  EXPECT_EQ(finish(id).body, "{\"error\":\"unknown upload\"}\n");
  EXPECT_EQ(counters().files, 0);
}

TEST_F(Uploads, IdsOfAnotherRunNameNothing) {
  std::string id = startId({{"name", "a.jpg"}, {"size", 4}});
  // A second TestApp stands for a fresh run. Its ids must not match the earlier run's, and the
  // earlier ids must be unknown to it.
  TestApp next;  // the receiver started again
  FakeRequest s("POST", "/p/t/start", json({{"name", "b.jpg"}, {"size", 4}}).dump());
  Reply fresh = call(*next.app, startUpload, s);
  ASSERT_EQ(fresh.status, 200);
  EXPECT_NE(fresh.j["id"], id);

  FakeRequest chunk("PUT", "/p/t/chunk?id=" + id + "&off=0", "abcd");
  EXPECT_EQ(call(*next.app, putChunk, chunk).body, "{\"error\":\"unknown upload\"}\n");
  FakeRequest fin("POST", "/p/t/finish?id=" + id, "");
  EXPECT_EQ(call(*next.app, finishUpload, fin).body, "{\"error\":\"unknown upload\"}\n");
  // The stale chunk must not have touched the new run's upload.
  EXPECT_EQ(next.app->state.uploads.at(fresh.j["id"]).gotBytes, 0);
}

// Duplicates: a finished file whose content is already in the save place is dropped again.

TEST_F(Uploads, TheSamePhotoTwiceIsKeptOnce) {
  std::string photo = pattern(5000, 3);
  EXPECT_EQ(send("IMG.JPG", photo).body, "{\"saved\":\"IMG.JPG\"}\n");
  // The second send reserves "IMG (2).JPG". At finish its content matches IMG.JPG, so the reply
  // names the twin with skip and the twin file is removed.
  EXPECT_EQ(send("IMG.JPG", photo).body, "{\"saved\":\"IMG (2).JPG\",\"skip\":true}\n");
  EXPECT_FALSE(fs::exists(day / "IMG (2).JPG"));
  EXPECT_EQ(readAll(day / "IMG.JPG"), photo);
  // One file of 5000 bytes, one skip, and a speed of 10000, because both sends' pieces count
  // toward speed.
  EXPECT_EQ(counters(), (Counters{1, 5000, 1, 10000, 1, 0}));
  EXPECT_NE(logText().find("skipped IMG (2).JPG: the identical photo is already here as " + dayRel("IMG.JPG") + "\n"),
            std::string::npos);
}

TEST_F(Uploads, WhatIsNotADuplicateIsKept) {
  struct Row {
    const char* name;
    std::string inDuplicates;  // already in the "Duplicates" folder; empty: nothing
    std::vector<std::string> sends;
  } rows[] = {
      {"same size, other content", "", {pattern(4000, 4), pattern(4000, 5)}},
      {"empty files", "", {"", ""}},
      {"a copy only in the Duplicates folder", pattern(4000, 6), {pattern(4000, 6)}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh TestApp, so what one row saves cannot count as a copy in the next.
    TestApp fresh;
    App& a = *fresh.app;
    // A copy that sits only under "Duplicates" must not make the sent file count as a duplicate.
    if (!row.inDuplicates.empty()) writeText(fresh.place().root / "Duplicates" / "old.jpg", row.inDuplicates);
    for (const auto& content : row.sends) {
      FakeRequest s("POST", "/p/t/start", json({{"name", "x.jpg"}, {"size", content.size()}}).dump());
      std::string id = call(a, startUpload, s).j["id"];
      FakeRequest c("PUT", "/p/t/chunk?id=" + id + "&off=0", content);
      EXPECT_EQ(call(a, putChunk, c).status, 204);
      FakeRequest f("POST", "/p/t/finish?id=" + id, "");
      Reply r = call(a, finishUpload, f);
      EXPECT_EQ(r.status, 200);
      EXPECT_FALSE(r.j.contains("skip")) << r.body;
    }
    std::lock_guard lock(a.state.mu);
    EXPECT_EQ(a.state.files, static_cast<int64_t>(row.sends.size()));
    EXPECT_EQ(a.state.skipped, 0);
  }
}

// A piece still being written when its upload ends (finished, or dropped as stale) must not count,
// and its remaining bytes must go to the file it started on, not to whatever opened next.
TEST_F(Uploads, APieceThatOutlivesItsUploadIsRefused) {
  struct Row {
    const char* name;
    // The "counted" row first sends the whole file, so finish can succeed while the held piece, a
    // repeat of it, is still in progress.
    bool counted;  // the held piece repeats a piece already in, so finish can go ahead
    std::function<void(Uploads&, const std::string&)> end;
  } rows[] = {
      {"finished meanwhile", true,
       [](Uploads& u, const std::string& id) { EXPECT_EQ(u.finish(id).status, 200); }},
      {"dropped as stale meanwhile", false,
       [](Uploads& u, const std::string&) {
         // Six hours and a second of idleness, then autoExitCheck, which drops the upload as stale
         // in this row.
         u.t.clock.advance(6h + 1s);
         autoExitCheck(u.app);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string name = row.counted ? "done.jpg" : "stale.jpg";
    std::string id = startId({{"name", name}, {"size", 8}});
    if (row.counted) {
      EXPECT_EQ(put(id, 0, "AAAABBBB").status, 204);
    }
    fs::path tmp = up(id).tmp;

    FakeRequest piece("PUT", "/p/t/chunk?id=" + id + "&off=0", "CCCCDDDD");
    // holdAt pauses the piece after its first 4 bytes. The main thread waits on `reached` until
    // that point and lets the rest go with `release`.
    piece.holdAt = 4;
    auto answer = std::async(std::launch::async, [&] { return call(app, putChunk, piece); });
    piece.reached.wait();

    row.end(*this, id);
    EXPECT_FALSE(fs::exists(tmp));
    // Another upload opens its file while the held piece still has bytes to write.
    std::string other = startId({{"name", "other-" + name}, {"size", 8}});
    fs::path otherTmp = up(other).tmp;
    Counters before = counters();
    piece.release.count_down();
    Reply r = answer.get();

    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, "{\"error\":\"unknown upload\"}\n");
    // The new upload's file holds 8 zero bytes at start, as the check shows. A stray write of
    // "DDDD" into it would change that.
    EXPECT_EQ(readAll(otherTmp), std::string(8, '\0')) << "the held piece wrote into another upload's file";
    EXPECT_EQ(counters().speed, before.speed);
    EXPECT_EQ(app.state.uploads.count(id), 0u);
  }
}

}  // namespace

// Between handing back its file and renaming it into place, a finishing upload still holds its
// name: a start in that moment must not pick the same name, or it would empty the very
// ".partial" file that is about to be renamed.
TEST_F(Uploads, AFinishingUploadStillHoldsItsName) {
  std::string id = startId({{"name", "notes"}, {"size", 4}});
  EXPECT_EQ(put(id, 0, "mine").status, 204);
  {
    // Resetting the file handle under the lock leaves the entry as finish leaves it just before
    // its rename: still in the table, but with no open file.
    std::lock_guard lock(app.state.mu);  // the table as finish leaves it before its rename
    app.state.uploads.at(id).f.reset();
  }
  std::string other = startId({{"name", "notes"}, {"size", 5}});
  {
    std::lock_guard lock(app.state.mu);
    // The file-less entry still holds "notes", so the new start is given "notes (2)".
    EXPECT_EQ(up(other).name, "notes (2)");
  }
  // The held ".partial" file keeps the piece "mine", so the new start did not empty it.
  EXPECT_EQ(readAll(day / "notes.partial"), "mine");
  EXPECT_EQ(finish(id).body, "{\"error\":\"unknown upload\"}\n") << "a file-less entry takes no finish";
}
