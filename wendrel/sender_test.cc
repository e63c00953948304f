/*
 * Tests the sender with a fake receiver, a step clock and a fake platform. It covers the count
 * walk on real temporary folders; the route rules seen through post, check and sendOne; whole runs
 * read back through the state record; and start-up, connect, folders, options and the watcher.
 * Harness wires the three fakes into one Sender. Fleet adds a receiver that remembers what it was
 * sent, so counting, sending and freeing can be followed end to end. Background work is always
 * joined with waitIdle before the record is read.
 */
#include "wendrel/sender.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/fsutil.h"
#include "wendrel/fake_platform_test.h"

namespace wendrel {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
// A route base ending in "/", so request names such as "check" are appended directly.
const std::string kBase = "http://10.0.0.1:8765/c/123456/";

class TempDir {
 public:
  // mkdtemp fills in the XXXXXX of tmpl in place, creating a new, unique folder under /tmp.
  TempDir() {
    char tmpl[] = "/tmp/wendrel-test-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  // Removes the folder and everything inside it, so each test starts empty.
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
};

void writeFile(const fs::path& p, std::string_view data) {
  // Creates the parents first. The temporary stream writes the data and closes at the end of the
  // statement.
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << data;
}

void writeSized(const fs::path& p, int64_t size) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  // Writes size bytes of 'x' in 1 MiB blocks, shortening the last one. Example: kOneLimit + 1
  // takes eight full blocks and then a 1-byte one.
  std::string block(1 << 20, 'x');
  for (int64_t left = size; left > 0; left -= static_cast<int64_t>(block.size()))
    out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(left, static_cast<int64_t>(block.size()))));
}

std::string query(const std::string& url, const std::string& key) {
  // Returns key's value from the URL's query, or "" when it is absent. A URL without "?" parses as
  // an empty query.
  size_t q = url.find('?');
  auto all = http::parseQuery(q == std::string::npos ? "" : url.substr(q + 1));
  auto it = all.find(key);
  return it == all.end() ? "" : it->second;
}

struct Harness {
  // sender is declared last, so it is built after the fakes and destroyed before them. Its
  // destructor can therefore still join tasks that use them.
  explicit Harness(FakeReceiver::Answer a, Sender::Options o = {}) : client(std::move(a)) {
    sender = std::make_unique<Sender>(client, clock, platform, o);
  }
  FakeReceiver client;
  StepClock clock;
  FakePlatform platform;
  std::unique_ptr<Sender> sender;
};

// ---- the count walk ----

TEST(CountWalk, SkipsJunkHiddenRecycleBinAndLinksAndLabelsTwins) {
  // a and b share the name Pictures, so b is labelled "Pictures (2)". The lists show that junk,
  // hidden, recycle-bin and linked entries are skipped, that "a.JPG" counts as media, and that
  // notes.txt appears only without mediaOnly.
  TempDir t;
  fs::path a = t.path / "one" / "Pictures", b = t.path / "two" / "Pictures";
  writeFile(a / "b.jpg", "b");
  writeFile(a / "a.JPG", "a");
  writeFile(a / "notes.txt", "n");
  writeFile(a / "Thumbs.db", "j");
  writeFile(a / "desktop.ini", "j");
  writeFile(a / ".hidden.jpg", "h");
  writeFile(a / ".cache" / "c.jpg", "c");
  writeFile(a / "$Recycle.Bin" / "r.jpg", "r");
  writeFile(a / "$RECYCLE.BIN" / "r2.jpg", "r");
  writeFile(a / "Trip 2019" / "x.mov", "xx");
  writeFile(b / "z.png", "zzz");
  writeFile(t.path / "elsewhere" / "far.jpg", "f");
  // One link to a file and one to a folder; neither shows up in either list.
  fs::create_symlink(t.path / "elsewhere" / "far.jpg", a / "link.jpg");
  fs::create_directory_symlink(t.path / "elsewhere", a / "linkdir");

  struct Row {
    const char* name;
    bool mediaOnly;
    std::vector<std::string> rels;
  } rows[] = {
      {"media only", true,
       {"Pictures/Trip 2019/x.mov", "Pictures/a.JPG", "Pictures/b.jpg", "Pictures (2)/z.png"}},
      {"all files", false,
       {"Pictures/Trip 2019/x.mov", "Pictures/a.JPG", "Pictures/b.jpg", "Pictures/notes.txt",
        "Pictures (2)/z.png"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto items = countFolders({a, b}, r.mediaOnly);
    std::vector<std::string> rels;
    for (const auto& it : items) rels.push_back(it.Rel);
    EXPECT_EQ(rels, r.rels);
  }
  auto items = countFolders({a}, true);
  ASSERT_FALSE(items.empty());
  EXPECT_EQ(items[0].Path, a / "Trip 2019" / "x.mov");
  EXPECT_EQ(items[0].Size, 2);
  // Checks that Mod is in milliseconds: a seconds count from the same epoch would be a thousand
  // times smaller and fail this bound.
  EXPECT_GT(items[0].Mod, 1'000'000'000'000);
}

TEST(CountWalk, ThirdFolderOfOneNameAndAHiddenChosenFolder) {
  // The three Photos folders are labelled in the order given. .dot is hidden, but as a chosen
  // folder it is still walked and labelled by its own name.
  TempDir t;
  for (const char* d : {"x/Photos", "y/Photos", "z/Photos", ".dot"}) writeFile(t.path / d / "p.jpg", "p");
  auto items = countFolders({t.path / "x/Photos", t.path / "y/Photos", t.path / "z/Photos", t.path / ".dot"}, true);
  std::vector<std::string> rels;
  for (const auto& it : items) rels.push_back(it.Rel);
  EXPECT_EQ(rels, (std::vector<std::string>{"Photos/p.jpg", "Photos (2)/p.jpg", "Photos (3)/p.jpg", ".dot/p.jpg"}));
}

TEST(QueryEscape, SpacesSlashesAndUnicode) {
  // Slash, ampersand and equals are encoded so that a kept path fits in one query value, and each
  // UTF-8 byte of a non-ASCII letter is percent-encoded.
  EXPECT_EQ(queryEscape("Windows PC"), "Windows+PC");
  EXPECT_EQ(queryEscape("Pictures/Trip 2019/a&b=c.jpg"), "Pictures%2FTrip+2019%2Fa%26b%3Dc.jpg");
  EXPECT_EQ(queryEscape("写"), "%E5%86%99");
}

// ---- post ----

TEST(Post, StatusesAndRetries) {
  // 403, 400 and 507 are final and tried once. Other statuses are tried eight times with sleeps of
  // 600, 1200 … 4800 ms. The error text prefers the body's "error" field over the status line.
  struct Row {
    const char* name;
    int status;
    std::string body;
    int wantCalls;
    std::string wantError;
  } rows[] = {
      {"403 at once", 403, "", 1, kChangedAddress},
      {"400 not retried", 400, R"({"error":"bad list"})", 1, "the new computer said: bad list"},
      {"507 not retried", 507, R"({"error":"The disk is full"})", 1, "the new computer said: The disk is full"},
      {"500 retried eight times", 500, "oops", 8, "the new computer said: 500 Internal Server Error"},
      {"409 retried with its text", 409, R"({"error":"missing pieces"})", 8, "the new computer said: missing pieces"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets its own Harness, so requests and sleeps are counted from zero.
    Harness h([&](const http::ClientRequest&) { return answer(r.status, r.body); });
    auto got = h.sender->post(kBase, "check", "application/json", "{}");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text, r.wantError);
    EXPECT_EQ(static_cast<int>(h.client.requests.size()), r.wantCalls);
    if (r.wantCalls == 8) {
      std::vector<std::chrono::milliseconds> want;
      for (int i = 1; i <= 8; ++i) want.push_back(std::chrono::milliseconds(600 * i));
      EXPECT_EQ(h.clock.sleeps, want);
    } else {
      EXPECT_TRUE(h.clock.sleeps.empty());
    }
  }
}

TEST(Post, NetworkFailureThenSuccessCarriesTheWholeBodyAgain) {
  // Two transport failures and then a success. Each of the three attempts must carry the whole
  // body, the same method and the same URL.
  int calls = 0;
  Harness h([&](const http::ClientRequest&) -> Result<http::ClientResponse> {
    if (++calls < 3) return fail("connection refused");
    return answer(200, "{\"have\":[]}");
  });
  auto got = h.sender->post(kBase, "check", "application/json", "{\"files\":[]}");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "{\"have\":[]}");
  ASSERT_EQ(h.client.requests.size(), 3u);
  for (const auto& r : h.client.requests) {
    EXPECT_EQ(r.body, "{\"files\":[]}");
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.url, kBase + "check");
  }
}

// ---- check ----

TEST(Check, BatchesOfAThousandCountFromZeroEach) {
  // 2500 items go out in batches of 1000, 1000 and 500. Each answer's indexes count from zero
  // within its batch and include out-of-range, negative and non-number values, which must be
  // dropped. Kept indexes are mapped back, so index 999 of the second batch becomes 1999.
  std::vector<item> items;
  for (int i = 0; i < 2500; ++i) items.push_back(item{"/x", "Pictures/" + std::to_string(i) + ".jpg", i, 0});
  std::vector<size_t> sizes;
  Harness h([&](const http::ClientRequest& req) {
    json j = json::parse(req.body);
    EXPECT_EQ(j["from"], "Windows PC");
    sizes.push_back(j["files"].size());
    // The receiver has the first and the last entry of every batch, and answers nonsense too.
    return answer(200, json{{"have", {0, j["files"].size() - 1, 5000, -1, "x"}}}.dump());
  });
  auto present = h.sender->check(kBase, items);
  ASSERT_TRUE(present);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(*present, (std::set<size_t>{0, 999, 1000, 1999, 2000, 2499}));
}

// ---- sendOne ----

struct UploadLog {
  // Guards both vectors, because pieces can arrive on several request lanes at once.
  std::mutex mu;
  std::vector<int64_t> offsets;
  std::vector<int64_t> lengths;
};

FakeReceiver::Answer uploadReceiver(UploadLog& log, std::string startAnswer = R"({"id":"u7"})") {
  // Answers by URL: pieces are logged by offset and length, start returns startAnswer, finish and
  // one report a save, and anything else gets 204. log is captured by reference and must outlive
  // the receiver.
  return [&log, startAnswer](const http::ClientRequest& req) -> Result<http::ClientResponse> {
    if (req.url.find("/chunk?") != std::string::npos) {
      std::lock_guard lock(log.mu);
      log.offsets.push_back(std::stoll(query(req.url, "off")));
      log.lengths.push_back(static_cast<int64_t>(req.body.size()));
      return answer(200, "{}");
    }
    if (req.url.ends_with("/start")) return answer(200, startAnswer);
    if (req.url.find("/finish?") != std::string::npos) return answer(200, R"({"saved":"x"})");
    if (req.url.find("/one?") != std::string::npos) return answer(200, R"({"saved":"x"})");
    return answer(204);
  };
}

TEST(SendOne, ExactlyEightMebibytesGoesInOneRequest) {
  // kOneLimit bytes still fit in one "one" request, which carries the kept path, size,
  // modification time and sender name in the query.
  TempDir t;
  writeSized(t.path / "big.mov", protocol::kOneLimit);
  UploadLog log;
  Harness h(uploadReceiver(log));
  item it{t.path / "big.mov", "Videos/big.mov", protocol::kOneLimit, 1'700'000'000'123};
  ASSERT_TRUE(h.sender->sendOne(kBase, it));
  ASSERT_EQ(h.client.requests.size(), 1u);
  const auto& r = h.client.requests[0];
  EXPECT_EQ(r.url, kBase + "one?p=Videos%2Fbig.mov&s=8388608&m=1700000000123&f=Windows+PC");
  EXPECT_EQ(r.body, "<8388608 bytes>");
  EXPECT_EQ(h.sender->bytesSent(), protocol::kOneLimit);
}

TEST(SendOne, OneByteMoreIsStartThreePiecesAndFinish) {
  // One byte over the limit switches to start, pieces and finish. The expected offsets give two
  // full pieces and a 1-byte third, so kPiece is half of kOneLimit. finish is the last request and
  // names the id from start.
  TempDir t;
  writeSized(t.path / "big.mov", protocol::kOneLimit + 1);
  UploadLog log;
  Harness h(uploadReceiver(log));
  item it{t.path / "big.mov", "Videos/big.mov", protocol::kOneLimit + 1, 42};
  ASSERT_TRUE(h.sender->sendOne(kBase, it));
  auto starts = h.client.sent("/start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].body,
            R"({"from":"Windows PC","modified":42,"name":"big.mov","path":"Videos/big.mov","size":8388609})");
  std::map<int64_t, int64_t> pieces;
  for (size_t i = 0; i < log.offsets.size(); ++i) pieces[log.offsets[i]] = log.lengths[i];
  EXPECT_EQ(pieces, (std::map<int64_t, int64_t>{{0, protocol::kPiece}, {protocol::kPiece, protocol::kPiece}, {2 * protocol::kPiece, 1}}));
  auto finishes = h.client.sent("/finish?");
  ASSERT_EQ(finishes.size(), 1u);
  EXPECT_EQ(finishes[0].url, kBase + "finish?id=u7");
  EXPECT_EQ(h.client.requests.back().url, kBase + "finish?id=u7");
  EXPECT_EQ(h.sender->bytesSent(), protocol::kOneLimit + 1);
}

TEST(SendOne, OffsetsTheReceiverHasAreNotSentButCounted) {
  // With kPiece half of kOneLimit, the offsets in the start answer are 0, 2 × kPiece and 5 ×
  // kPiece. Of the six pieces only 1, 3 and 4 × kPiece are sent, yet bytesSent counts the whole
  // size. Offsets are sorted because lanes may finish in any order.
  TempDir t;
  int64_t size = 5 * protocol::kPiece + 10;
  writeSized(t.path / "v.mp4", size);
  UploadLog log;
  Harness h(uploadReceiver(log, R"({"id":"u9","have":[0,8388608,20971520]})"));
  ASSERT_TRUE(h.sender->sendOne(kBase, item{t.path / "v.mp4", "Videos/v.mp4", size, 0}));
  std::sort(log.offsets.begin(), log.offsets.end());
  EXPECT_EQ(log.offsets, (std::vector<int64_t>{protocol::kPiece, 3 * protocol::kPiece, 4 * protocol::kPiece}));
  EXPECT_EQ(h.sender->bytesSent(), size);
}

TEST(SendOne, SkipAndMissingIdAndRefusedPieces) {
  // A start answer with skip ends the file after one request and counts it all as sent. A start
  // answer that is not JSON gives the missing-id text and is not a read error.
  TempDir t;
  writeSized(t.path / "v.mp4", protocol::kOneLimit + 5);
  item it{t.path / "v.mp4", "Videos/v.mp4", protocol::kOneLimit + 5, 0};
  {
    UploadLog log;
    Harness h(uploadReceiver(log, R"({"skip":true})"));
    ASSERT_TRUE(h.sender->sendOne(kBase, it));
    EXPECT_EQ(h.client.requests.size(), 1u);
    EXPECT_EQ(h.sender->bytesSent(), it.Size);
  }
  {
    UploadLog log;
    Harness h(uploadReceiver(log, "not json"));
    auto r = h.sender->sendOne(kBase, it);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "the new computer didn't start the file");
    EXPECT_FALSE(r.error().readErr);
  }
  {
    // Pieces answered 403 are retried eight times each, then the file fails without finish.
    Harness h([](const http::ClientRequest& req) {
      if (req.url.ends_with("/start")) return answer(200, R"({"id":"u1"})");
      return answer(403, "expired");
    });
    auto r = h.sender->sendOne(kBase, it);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text, "piece refused: 403 Forbidden");
    // kOneLimit + 5 bytes make three pieces, and each piece is tried eight times.
    EXPECT_EQ(h.client.sent("/chunk?").size(), 3u * 8u);
    EXPECT_TRUE(h.client.sent("/finish?").empty());
  }
}

TEST(SendOne, UnreadableOrChangedFilesAreReadErrors) {
  // A missing file, a file smaller or larger than its counted size, and a large file that shrank
  // below the limit are all read errors. None of them sends a small-file request.
  TempDir t;
  writeFile(t.path / "a.jpg", "12345");
  UploadLog log;
  Harness h(uploadReceiver(log));
  struct Row {
    const char* name;
    item it;
  } rows[] = {
      {"missing", item{t.path / "gone.jpg", "P/gone.jpg", 5, 0}},
      {"shrunk", item{t.path / "a.jpg", "P/a.jpg", 6, 0}},
      {"grown", item{t.path / "a.jpg", "P/a.jpg", 4, 0}},
      {"large, shrunk", item{t.path / "a.jpg", "P/a.jpg", protocol::kOneLimit + 1, 0}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = h.sender->sendOne(kBase, r.it);
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().readErr);
  }
  EXPECT_TRUE(h.client.sent("/one?").empty());
}

// ---- a whole run through the state record ----

struct Fleet {
  TempDir t;
  fs::path pics;
  std::mutex mu;
  std::set<std::string> held;  // kept paths the receiver has
  std::map<std::string, std::string> content;  // kept path -> hash the receiver holds
  std::atomic<bool> failChecks{false};
  Harness h;
  explicit Fleet(Sender::Options o = {})
      : h([this](const http::ClientRequest& req) { return serve(req); }, o) {
    pics = t.path / "Pictures";
    h.platform.homeDir = t.path;
  }
  // Keeps the held kept paths and a content tag per path, answers check by index with an optional
  // hash match, and records each small-file upload. failChecks turns every check into a 500. mu
  // guards the maps because several lanes upload at once, and h is declared last so the maps exist
  // before the first request.
  Result<http::ClientResponse> serve(const http::ClientRequest& req) {
    std::lock_guard lock(mu);
    if (req.url.ends_with("/ping")) return answer(200, R"({"computer":"NEWPC","root":"C:\\Users\\a\\Pictures\\Pelorin"})");
    if (req.url.ends_with("/check")) {
      if (failChecks) return answer(500, "");
      json j = json::parse(req.body);
      json have = json::array();
      for (size_t i = 0; i < j["files"].size(); ++i) {
        const auto& f = j["files"][i];
        std::string p = f["p"];
        if (!held.contains(p)) continue;
        // An entry with "h" counts only when it matches the stored tag; an entry without one
        // counts by path alone.
        if (f.contains("h") && content[p] != f["h"]) continue;
        have.push_back(i);
      }
      return answer(200, json{{"have", have}}.dump());
    }
    if (req.url.find("/one?") != std::string::npos) {
      std::string p = query(req.url, "p");
      held.insert(p);
      // The tag is derived from the uploaded body, so it equals a preset tag made from the same
      // bytes.
      content[p] = "sha-of-" + std::to_string(std::hash<std::string>{}(req.body));
      return answer(200, R"({"saved":"x"})");
    }
    return answer(204);
  }
  void waitFor(const std::string& stage) {
    // Joins all background work first, so the stage read afterwards is final.
    h.sender->waitIdle();
    EXPECT_EQ(h.sender->snapshot()["stage"], stage);
  }
};

TEST(Run, ConnectChooseCountSendFree) {
  // c.jpg is held with matching content, so the count finds 4 files, 1 already there and 3 to
  // send, 3+4+1 = 8 bytes. gone.jpg is deleted before the send and becomes a problem, so bytesSent
  // is 3+4 = 7. Freeing recycles a, b and c, 3+4+2 = 9 bytes.
  Fleet f({.testBin = ""});
  writeFile(f.pics / "a.jpg", "aaa");
  writeFile(f.pics / "b.jpg", "bbbb");
  writeFile(f.pics / "c.jpg", "cc");
  writeFile(f.pics / "gone.jpg", "g");
  f.held.insert("Pictures/c.jpg");
  f.content["Pictures/c.jpg"] = "sha-of-" + std::to_string(std::hash<std::string>{}("cc"));
  f.h.platform.addressPath = f.t.path / "cfg" / "Pelorin" / "old-pc-address.txt";

  // A space-separated address is accepted and pinged at its normalized base, and the address file
  // gets the text as typed.
  f.h.sender->apiConnect("10.0.0.1 123456");
  auto s = f.h.sender->snapshot();
  EXPECT_EQ(s["stage"], "choose");
  EXPECT_EQ(s["computer"], "NEWPC");
  EXPECT_EQ(s["address"], "10.0.0.1 123456");
  EXPECT_EQ(*readFileText(*f.h.platform.addressPath), "10.0.0.1 123456");
  EXPECT_EQ(f.h.client.requests.back().url, "http://10.0.0.1:8765/c/123456/ping");

  // The second add is a duplicate and is ignored. Nowhere does not exist, so it only sets the
  // message.
  f.h.sender->apiAdd("Pictures");
  f.h.sender->apiAdd("Pictures");
  f.h.sender->apiAdd("Nowhere");
  s = f.h.sender->snapshot();
  EXPECT_EQ(s["folders"], json::array({toUtf8(f.pics)}));
  EXPECT_EQ(s["message"], "Can't find " + toUtf8(f.t.path / "Nowhere"));

  f.h.sender->apiCount();
  f.waitFor("ready");
  s = f.h.sender->snapshot();
  EXPECT_EQ(s["total"], 4);
  EXPECT_EQ(s["already"], 1);
  EXPECT_EQ(s["todo"], 3);
  EXPECT_EQ(s["bytesTotal"], 8);

  fs::remove(f.pics / "gone.jpg");  // deleted between count and send
  f.h.sender->apiStart();
  f.waitFor("done");
  s = f.h.sender->snapshot();
  EXPECT_EQ(s["done"], 3);
  EXPECT_EQ(s["problems"], json::array({toUtf8(f.pics / "gone.jpg")}));
  EXPECT_EQ(s["bytesSent"], 7);
  // a, b (sent) and c (already there) are freed; the recycle list is in byte order.
  EXPECT_EQ(f.h.platform.recycled,
            (std::vector<fs::path>{f.pics / "a.jpg", f.pics / "b.jpg", f.pics / "c.jpg"}));
  EXPECT_EQ(s["freed"], 3);
  EXPECT_EQ(s["freedBytes"], 9);
  EXPECT_EQ(s["kept"], 0);
  auto logs = f.h.client.sent("/log");
  std::vector<std::string> lines;
  for (const auto& l : logs) lines.push_back(l.body);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Windows helper: sending 3 items"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Windows helper: freed 3 files (9 bytes) on the old PC"), lines.end());
}

TEST(Run, FreeingKeepsWhatTheReceiverLostOrHoldsDifferently) {
  // All four files are held at count time, so nothing needs sending. Before freeing, lost.jpg
  // vanishes from the receiver, other.jpg differs in content, and nohash.jpg cannot be hashed
  // here. Only same.jpg is recycled; the other three stay on disk.
  Fleet f({.testBin = ""});
  writeFile(f.pics / "same.jpg", "same");
  writeFile(f.pics / "lost.jpg", "lost");
  writeFile(f.pics / "other.jpg", "mine");
  writeFile(f.pics / "nohash.jpg", "nohash");
  for (const char* n : {"same.jpg", "lost.jpg", "other.jpg", "nohash.jpg"}) f.held.insert(std::string("Pictures/") + n);
  f.content["Pictures/same.jpg"] = "sha-of-" + std::to_string(std::hash<std::string>{}("same"));
  f.content["Pictures/other.jpg"] = "sha-of-theirs";  // same name and size, other content
  f.content["Pictures/nohash.jpg"] = "sha-of-" + std::to_string(std::hash<std::string>{}("nohash"));
  // The fake platform refuses to hash this file, so its content cannot be proved.
  f.h.platform.unreadable.insert(f.pics / "nohash.jpg");
  f.h.sender->setRouteBase(kBase);
  f.h.sender->apiAdd("Pictures");
  f.h.sender->apiCount();
  f.waitFor("ready");
  EXPECT_EQ(f.h.sender->snapshot()["todo"], 0);
  {
    std::lock_guard lock(f.mu);
    f.held.erase("Pictures/lost.jpg");  // the receiver lost it after the count
  }
  f.h.sender->apiStart();
  f.waitFor("done");
  auto s = f.h.sender->snapshot();
  EXPECT_EQ(f.h.platform.recycled, (std::vector<fs::path>{f.pics / "same.jpg"}));
  EXPECT_EQ(s["freed"], 1);
  EXPECT_EQ(s["kept"], 1);
  EXPECT_TRUE(fs::exists(f.pics / "lost.jpg"));
  EXPECT_TRUE(fs::exists(f.pics / "other.jpg"));
  EXPECT_TRUE(fs::exists(f.pics / "nohash.jpg"));
}

TEST(Run, TestBinMovesFilesWithATimePrefix) {
  // With testBin set, freed files move into that folder instead of the recycle bin. Both a.jpg
  // files keep their name behind a numeric prefix and "-", so two files of one name do not
  // collide.
  TempDir bin;
  Fleet g({.testBin = toUtf8(bin.path / "bin")});
  writeFile(g.pics / "a.jpg", "a");
  writeFile(g.pics / "sub" / "a.jpg", "a2");
  g.h.sender->setRouteBase(kBase);
  g.h.sender->apiAdd("Pictures");
  g.h.sender->apiCount();
  g.waitFor("ready");
  g.h.sender->apiStart();
  g.waitFor("done");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(bin.path / "bin")) names.push_back(toUtf8(e.path().filename()));
  ASSERT_EQ(names.size(), 2u);
  for (const auto& n : names) EXPECT_TRUE(n.ends_with("-a.jpg") && std::isdigit(n[0])) << n;
  EXPECT_EQ(g.h.sender->snapshot()["freed"], 2);

}

TEST(Run, AFailedFreshCheckFreesNothing) {
  // A 500 on the fresh check before freeing frees nothing. The check count is one from the count
  // plus eight tries of the fresh check.
  Fleet f({.testBin = ""});
  writeFile(f.pics / "b.jpg", "b");
  f.held.insert("Pictures/b.jpg");
  f.content["Pictures/b.jpg"] = "sha-of-" + std::to_string(std::hash<std::string>{}("b"));
  f.h.sender->setRouteBase(kBase);
  f.h.sender->apiAdd("Pictures");
  f.h.sender->apiCount();
  f.waitFor("ready");
  f.failChecks = true;
  f.h.sender->apiStart();
  f.waitFor("done");
  EXPECT_TRUE(f.h.platform.recycled.empty());
  EXPECT_TRUE(fs::exists(f.pics / "b.jpg"));
  EXPECT_EQ(f.h.sender->snapshot()["freed"], 0);
  EXPECT_EQ(f.h.client.sent("/check").size(), 1u + 8u);
}

TEST(Run, FourOhThreeStopsTheRunWithTheChangedAddress) {
  // The first upload succeeds and every later non-check request gets 403. That stops the run in
  // failed with the changed-address text, and nothing is freed.
  TempDir t;
  writeFile(t.path / "Pictures" / "a.jpg", "a");
  writeFile(t.path / "Pictures" / "b.jpg", "b");
  std::atomic<bool> expired{false};
  Harness h([&](const http::ClientRequest& req) {
    if (req.url.ends_with("/check")) return answer(200, R"({"have":[]})");
    if (expired) return answer(403, "This address has expired.");
    expired = true;
    return answer(200, R"({"saved":"a.jpg"})");
  });
  h.platform.homeDir = t.path;
  h.sender->setRouteBase(kBase);
  h.sender->apiAdd("Pictures");
  h.sender->apiCount();
  h.sender->waitIdle();
  h.sender->apiStart();
  h.sender->waitIdle();
  auto s = h.sender->snapshot();
  EXPECT_EQ(s["stage"], "failed");
  EXPECT_EQ(s["message"], kChangedAddress);
  EXPECT_EQ(s["freed"], 0);
}

TEST(Run, CountFailureEndsInFailed) {
  // 507 is final, so the count's check fails at once and its error text becomes the message.
  TempDir t;
  writeFile(t.path / "Pictures" / "a.jpg", "a");
  Harness h([](const http::ClientRequest&) { return answer(507, R"({"error":"The save place is missing"})"); });
  h.platform.homeDir = t.path;
  h.sender->setRouteBase(kBase);
  h.sender->apiAdd("Pictures");
  h.sender->apiCount();
  h.sender->waitIdle();
  auto s = h.sender->snapshot();
  EXPECT_EQ(s["stage"], "failed");
  EXPECT_EQ(s["message"], "the new computer said: The save place is missing");
}

// ---- start-up, connect, folders, options, the watcher ----

TEST(StartUp, DownloadRecordThenAddressFile) {
  // The download record wins over the address file and sets autoFilled. The file's text is trimmed
  // of spaces and the newline. Start-up sends no request and leaves the stage at start.
  TempDir t;
  writeFile(t.path / "addr.txt", "  10.0.0.9:8765/111111 \n");
  struct Row {
    const char* name;
    std::string download;
    bool file;
    std::string wantAddress;
    bool wantAuto;
  } rows[] = {
      {"download record", "10.0.0.213:8765/441350", true, "10.0.0.213:8765/441350", true},
      {"address file", "", true, "10.0.0.9:8765/111111", false},
      {"neither", "", false, "", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h([](const http::ClientRequest&) { return answer(200, "{}"); });
    h.platform.downloadAddress = r.download;
    if (r.file) h.platform.addressPath = t.path / "addr.txt";
    h.sender->startUp();
    auto s = h.sender->snapshot();
    EXPECT_EQ(s["address"], r.wantAddress);
    EXPECT_EQ(s["autoFilled"], r.wantAuto);
    EXPECT_EQ(s["stage"], "start");
    EXPECT_TRUE(h.client.requests.empty());  // nothing is sent until Next
  }
}

TEST(Connect, FailuresOnlySetTheMessage) {
  // An incomplete address fails before any request. Refused, 403 and non-object pings all read as
  // unreachable, and in every case only the message changes.
  struct Row {
    const char* name;
    const char* typed;
    Result<http::ClientResponse> reply;
    std::string want;
  } rows[] = {
      {"bad address", "10.0.0.213", answer(200, "{}"), kBadAddress},
      {"refused", "10.0.0.213 441350", fail("connection refused"), kCantReach},
      {"403", "10.0.0.213 441350", answer(403, "This address has expired."), kCantReach},
      {"not an object", "10.0.0.213 441350", answer(200, "[1,2]"), kCantReach},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Harness h([&](const http::ClientRequest&) { return r.reply; });
    h.sender->apiConnect(r.typed);
    auto s = h.sender->snapshot();
    EXPECT_EQ(s["stage"], "start");
    EXPECT_EQ(s["message"], r.want);
  }
}

TEST(Folders, KnownFoldersDialogAndOptions) {
  // Pictures resolves through the platform to a folder outside home, Downloads is found under
  // home, and an empty dialog answer adds nothing. For options, an absent or empty value leaves a
  // setting as it is, and "yes" turns it off. apiAgain then clears the folders back to null.
  TempDir t;
  fs::create_directories(t.path / "OneDrive" / "Pictures");
  fs::create_directories(t.path / "Downloads");
  fs::create_directories(t.path / "Chosen");
  Harness h([](const http::ClientRequest&) { return answer(200, "{}"); });
  h.platform.homeDir = t.path;
  h.platform.known["Pictures"] = toUtf8(t.path / "OneDrive" / "Pictures");
  h.sender->apiAdd("Pictures");
  h.sender->apiAdd("Downloads");
  h.platform.dialogAnswer = "";
  h.sender->apiAdd("");  // cancelled
  h.platform.dialogAnswer = toUtf8(t.path / "Chosen");
  h.sender->apiAdd("");
  EXPECT_EQ(h.sender->snapshot()["folders"],
            json::array({toUtf8(t.path / "OneDrive" / "Pictures"), toUtf8(t.path / "Downloads"),
                         toUtf8(t.path / "Chosen")}));
  h.sender->apiOptions("0", std::nullopt);
  h.sender->apiOptions(std::string(), "0");
  auto s = h.sender->snapshot();
  EXPECT_EQ(s["mediaOnly"], false);
  EXPECT_EQ(s["freeAfter"], false);
  h.sender->apiOptions("1", "yes");
  s = h.sender->snapshot();
  EXPECT_EQ(s["mediaOnly"], true);
  EXPECT_EQ(s["freeAfter"], false);
  h.sender->apiAgain();
  s = h.sender->snapshot();
  EXPECT_EQ(s["folders"], nullptr);
  EXPECT_EQ(s["stage"], "choose");
}

TEST(Watcher, EndsOnlyWhenThePageIsGoneAndNothingRuns) {
  // At exactly 45 s without a poll it stays; at 46 s it ends unless noWindow is set. A state poll
  // resets the timer.
  for (bool noWindow : {false, true}) {
    SCOPED_TRACE(noWindow);
    Harness h([](const http::ClientRequest&) { return answer(200, "{}"); }, {.noWindow = noWindow});
    h.clock.advance(std::chrono::seconds(45));
    EXPECT_FALSE(h.sender->shouldEnd());
    h.clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(h.sender->shouldEnd(), !noWindow);
    (void)h.sender->apiState();
    EXPECT_FALSE(h.sender->shouldEnd());
  }
}

}  // namespace
}  // namespace wendrel
