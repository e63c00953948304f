/*
 * Tests the route client against a fake receiver that records each request and keeps uploaded
 * files, and against a scripted transport that returns set outcomes in order. Table rows vary the
 * size, options or answers. Each row checks the requests made, the bytes the receiver ends up
 * with, the totals reported through the sent callback, the pauses recorded by a step clock and the
 * Failure returned. The last two tests exercise PlainTransport and SealedTransport directly:
 * refused addresses, the body lent back, and sealed answers told apart from a relay's plain ones.
 */
#include "common/route_client.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <thread>

#include "common/route_sealed.h"
#include "common/seal.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/step_clock.h"
#include "tests/support/temp_dir.h"

namespace route {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
// Each plain URL is this base followed by the request's sub-path, as the PlainTransport test
// checks.
const std::string kBase = "http://10.0.0.1:8765/c/123456/";
constexpr int64_t kPiece = protocol::kPiece;

// Content is computed from each byte's index, so the same size always gives the same bytes.
std::string pattern(size_t size) {
  std::string data(size, '\0');
  for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 7919) >> 8);
  return data;
}

// Writes in binary mode so the bytes land unchanged; the temporary stream closes at the end of the
// statement.
fs::path writeFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary).write(data.data(), static_cast<std::streamsize>(data.size()));
  return p;
}

// The clock is passed in so a test's StepClock can record the pauses a client takes.
Client plainClient(FakeReceiver& fake, Clock& clock, Options o) {
  return Client(std::make_unique<PlainTransport>(fake, kBase), clock, std::move(o));
}

using Pairs = std::vector<std::pair<std::string, std::string>>;
// Header lists become name/value pairs so they compare in order with EXPECT_EQ.
Pairs pairs(const std::vector<http::Header>& headers) {
  Pairs out;
  for (const auto& h : headers) out.emplace_back(h.name, h.value);
  return out;
}

// Adds up what a send reports from its lanes.
struct Tally {
  // Guards total, because several lanes report at once.
  std::mutex mu;
  int64_t total = 0;
  // The callback captures this Tally, so the Tally must outlive the send.
  SentFn fn() {
    return [this](int64_t n) {
      std::lock_guard lock(mu);
      total += n;
    };
  }
};

// Rows test the one-request limit from both sides. At exactly kOneLimit the file goes whole, and
// one byte over it needs three pieces. A negative limit forces start, pieces and finish even for
// small or empty files.
TEST(RouteClient, OneRequestOrPiecesBySize) {
  TempDir t;
  struct Row {
    const char* name;
    int64_t size;
    int64_t oneLimit;
    std::vector<std::string> calls;  // sorted
  } rows[] = {
      {"empty file in one", 0, protocol::kOneLimit, {"POST one?p=A%20b%2Ff.mov&s=0&m=1600000000123&f=Mac"}},
      {"one limit exactly", protocol::kOneLimit, protocol::kOneLimit,
       {"POST one?p=A%20b%2Ff.mov&s=8388608&m=1600000000123&f=Mac"}},
      {"a byte over: three pieces", protocol::kOneLimit + 1, protocol::kOneLimit,
       {"POST finish?id=1", "POST start", "PUT chunk?id=1&off=0", "PUT chunk?id=1&off=4194304",
        "PUT chunk?id=1&off=8388608"}},
      {"no one request: pieces even when small", 10, -1, {"POST finish?id=1", "POST start", "PUT chunk?id=1&off=0"}},
      {"no one request, empty: start and finish", 0, -1, {"POST finish?id=1", "POST start"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeReceiver fake;
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Mac", .oneLimit = r.oneLimit});
    std::string data = pattern(static_cast<size_t>(r.size));
    auto file = writeFile(t.path() / "f.mov", data);
    Tally sent;
    // The kept path holds a space and a slash, which the query carries as A%20b%2Ff.mov.
    auto got = c.send(Upload{file, r.size, 1'600'000'000'123, "A b/f.mov"}, sent.fn());
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->skipped);
    EXPECT_EQ(got->answer, R"({"saved":"x"})");
    auto calls = fake.calls;
    // Lanes send pieces in no fixed order, so the recorded calls are sorted before comparing.
    std::sort(calls.begin(), calls.end());
    EXPECT_EQ(calls, r.calls);
    EXPECT_EQ(fake.files["A b/f.mov"].data, data);
    EXPECT_EQ(sent.total, r.size);
    // No request failed, so no pause was taken.
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

// The receiver answers skip to start, so a single request goes, and the rows compare its JSON body
// with and without a from value. Keys come out sorted because nlohmann::json objects are ordered
// by key.
TEST(RouteClient, StartCarriesFromAndPathOnlyForASender) {
  TempDir t;
  auto file = writeFile(t.path() / "big é.mov", pattern(10));
  for (std::string from : {"Windows PC", ""}) {
    SCOPED_TRACE(from);
    FakeReceiver fake([](const http::ClientRequest& req) {
      return answer(200, req.url.ends_with("/start") ? R"({"skip":true})" : "{}");
    });
    StepClock clock;
    // oneLimit -1 forces start even for a 10-byte file.
    auto c = plainClient(fake, clock, Options{.from = from, .oneLimit = -1});
    Tally sent;
    auto got = c.send(Upload{file, 10, 42, "Videos/big é.mov"}, sent.fn());
    ASSERT_TRUE(got);
    EXPECT_TRUE(got->skipped);
    EXPECT_EQ(sent.total, 10);
    ASSERT_EQ(fake.requests.size(), 1u);  // skip: no piece, no finish
    const auto& start = fake.requests[0];
    EXPECT_EQ(pairs(start.headers), (Pairs{{"Content-Type", "application/json"}}));
    if (from.empty()) {
      EXPECT_EQ(start.body, R"({"modified":42,"name":"big é.mov","size":10})");
    } else {
      EXPECT_EQ(start.body,
                R"({"from":"Windows PC","modified":42,"name":"big é.mov","path":"Videos/big é.mov","size":10})");
    }
  }
}

// Start reports offsets 4194304 and 12582912 as held, plus 99 and "x", which match no piece. Of
// the five pieces of 4 × kPiece + 10 bytes, only offsets 0, 8388608 and 16777216 must then go.
TEST(RouteClient, ResumesFromTheOffsetsTheReceiverHas) {
  TempDir t;
  const int64_t size = 4 * kPiece + 10;
  std::string data = pattern(static_cast<size_t>(size));
  auto file = writeFile(t.path() / "v.mp4", data);
  for (int lanes : {1, 4}) {
    SCOPED_TRACE(lanes);
    FakeReceiver fake;
    fake.hook = [](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
      if (sub == "start") return FakeReceiver::ok(R"({"id":"7","have":[4194304,12582912,99,"x"]})");
      return std::nullopt;
    };
    // The upload is seeded with zeros, so pieces that were skipped stay zero and show they were
    // not sent.
    fake.uploads["7"] = {"v.mp4", std::string(static_cast<size_t>(size), '\0')};
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Mac", .lanes = lanes});
    Tally sent;
    ASSERT_TRUE(c.send(Upload{file, size, 0, "v.mp4"}, sent.fn()));
    auto chunks = fake.callsTo("PUT chunk");
    std::sort(chunks.begin(), chunks.end());
    EXPECT_EQ(chunks, (std::vector<std::string>{"PUT chunk?id=7&off=0", "PUT chunk?id=7&off=16777216",
                                                "PUT chunk?id=7&off=8388608"}));
    EXPECT_EQ(sent.total, size);  // pieces already there count as sent
    EXPECT_EQ(fake.calls.back(), "POST finish?id=7");
    // The pieces sent hold the file's bytes; those the receiver had were not read again.
    const std::string& got = fake.files["v.mp4"].data;
    EXPECT_EQ(got.substr(0, kPiece), data.substr(0, kPiece));
    EXPECT_EQ(got.substr(2 * kPiece, kPiece), data.substr(2 * kPiece, kPiece));
    EXPECT_EQ(got.substr(4 * kPiece), data.substr(4 * kPiece));
    // The piece the receiver already held keeps the seeded zeros.
    EXPECT_EQ(got.substr(kPiece, kPiece), std::string(kPiece, '\0'));
  }
}

// A transport that answers from a script, one step per exchange (the last step repeats).
struct ScriptTransport : Transport {
  // Outcomes are taken in order; the last is never popped, so it answers every further exchange.
  std::deque<Result<Answer>> steps;
  std::vector<std::string> paths;
  std::vector<std::string> bodies;
  Result<Answer> exchange(Request& req) override {
    paths.push_back(req.method + " " + req.path);
    // Bodies are recorded per attempt to show that each retry carries the whole body.
    bodies.push_back(req.body);
    auto step = steps.front();
    if (steps.size() > 1) steps.pop_front();
    return step;
  }
};

// byTheWay marks the answer as the relay's own rather than the receiver's.
Result<Answer> status(int s, bool byTheWay = false) { return Answer{s, "text " + std::to_string(s), byTheWay}; }
// Kind Closed by default, which the client retries; Invalid and Cancelled rows pass their own
// kinds.
Result<Answer> dropped(ErrorKind kind = ErrorKind::Closed) { return fail("connection reset", kind); }

TEST(RouteClient, TriesAgainByTheProgramsRules) {
  // A sender also treats 400 and 507 as final, and retries pieces whatever the answer.
  const Options sender{.from = "Windows PC", .finalStatuses = {400, 403, 507}, .retryRefusedPieces = true};
  // A phone treats every receiver answer as final, pauses 500 ms and takes no pause after the last
  // attempt.
  const Options phone{.from = {}, .pause = milliseconds(500), .pauseAfterLast = false, .answersFinal = true};
  struct Row {
    const char* name;
    Options options;
    std::string path;
    std::vector<Result<Answer>> steps;
    int calls;
    int status;  // the last outcome's status; 0: an error
    std::vector<milliseconds> sleeps;
  };
  // Builds the expected sleeps, step × 1, step × 2 and so on, one per failed attempt, leaving out
  // the last one when no pause follows it. upTo(2, 600, true) is {600, 1200}; upTo(4, 500, false)
  // is {500, 1000, 1500}.
  auto upTo = [](int n, int step, bool last) {
    std::vector<milliseconds> out;
    for (int i = 1; i <= n - (last ? 0 : 1); ++i) out.push_back(milliseconds(step * i));
    return out;
  };
  std::vector<Row> rows = {
      {"dropped twice then saved", {}, "check", {dropped(), dropped(), status(200)}, 3, 200, upTo(2, 600, true)},
      {"500 until the attempts run out", {}, "check", {status(500)}, protocol::kAttempts, 500,
       upTo(protocol::kAttempts, 600, true)},
      {"never an answer", {}, "start", {dropped()}, protocol::kAttempts, 0, upTo(protocol::kAttempts, 600, true)},
      {"403 is final", {}, "one?p=a", {status(403)}, 1, 403, {}},
      {"403 is final for a piece too", {}, "chunk?id=1&off=0", {status(403)}, 1, 403, {}},
      {"400 is tried again by default", {}, "check", {status(400), status(204)}, 2, 204, upTo(1, 600, true)},
      {"a sender's 400 and 507 are final", sender, "check", {status(507)}, 1, 507, {}},
      {"a sender's pieces are tried whatever the answer", sender, "chunk?id=1&off=0", {status(403)},
       protocol::kAttempts, 403, upTo(protocol::kAttempts, 600, true)},
      {"an address that can't be sent is final", {}, "check", {dropped(ErrorKind::Invalid)}, 1, 0, {}},
      {"cancelled is final", {}, "check", {dropped(ErrorKind::Cancelled)}, 1, 0, {}},
      {"phone: the receiver's 500 is final", phone, "start", {status(500)}, 1, 500, {}},
      {"phone: the relay busy, dropped, then saved", phone, "chunk?id=1&off=0",
       {status(503, true), status(502, true), dropped(), status(204)}, 4, 204, upTo(4, 500, false)},
      {"phone: the relay's other refusals are final", phone, "start", {status(429, true)}, 1, 429, {}},
      {"phone: never reaches the relay", phone, "start", {dropped()}, protocol::kAttempts, 0,
       upTo(protocol::kAttempts, 500, false)},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto script = std::make_unique<ScriptTransport>();
    script->steps.assign(row.steps.begin(), row.steps.end());
    auto* seen = script.get();
    StepClock clock;
    // The client owns the script; seen keeps a raw pointer to read what it recorded.
    Client c(std::move(script), clock, row.options);
    Request req;
    req.path = row.path;
    req.body = "the whole body";
    // request() picks the piece rules from the path, so the chunk rows get them.
    auto r = c.request(std::move(req));
    EXPECT_EQ(static_cast<int>(seen->paths.size()), row.calls);
    for (const auto& b : seen->bodies) EXPECT_EQ(b, "the whole body");  // every attempt carries all of it
    if (row.status) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, row.status);
    } else {
      EXPECT_FALSE(r);
    }
    EXPECT_EQ(clock.sleeps, row.sleeps);
  }
}

// Each hook fails one step of a three-piece upload. The rows check the Failure kind, the answer
// status (0 when there was no answer), whether a piece failed, and whether finish was still asked.
TEST(RouteClient, FailuresOfAFileSayWhichRequestAndWhy) {
  TempDir t;
  auto big = writeFile(t.path() / "big.mov", pattern(3 * kPiece));
  struct Row {
    const char* name;
    FakeReceiver::Hook hook;
    Failure::Kind kind;
    int status;
    bool piece;
    size_t finishes;
  } rows[] = {
      {"start refused", [](auto&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
         if (sub == "start") return FakeReceiver::status(403, "expired");
         return std::nullopt;
       }, Failure::Kind::Refused, 403, false, 0},
      {"start without an id", [](auto&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
         if (sub == "start") return FakeReceiver::ok(R"({"id":""})");
         return std::nullopt;
       }, Failure::Kind::NoId, 200, false, 0},
      {"a piece never answered", [](auto&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
         // Every attempt at the second piece gets a transport error, so the failure is NoAnswer
         // and is marked as a piece.
         if (sub.starts_with("chunk?id=1&off=4194304")) return Result<http::ClientResponse>(fail("reset"));
         return std::nullopt;
       }, Failure::Kind::NoAnswer, 0, true, 0},
      {"finish refused", [](auto&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
         if (sub.starts_with("finish")) return FakeReceiver::status(403, "gone");
         return std::nullopt;
       }, Failure::Kind::Refused, 403, false, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeReceiver fake;
    fake.hook = r.hook;
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Mac"});
    auto got = c.send(Upload{big, 3 * kPiece, 0, "big.mov"}, [](int64_t) {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, r.kind);
    EXPECT_EQ(got.error().answer.status, r.status);
    EXPECT_EQ(got.error().piece, r.piece);
    EXPECT_EQ(fake.callsTo("POST finish").size(), r.finishes);
  }
}

// The first of twelve pieces is refused at once while the others are slowed. With stopAtFirstError
// fewer than twelve pieces are asked for; without it all twelve are. Finish is not asked in either
// case.
TEST(RouteClient, AFailedPieceStopsTheOtherLanesOnlyWhenAsked) {
  TempDir t;
  auto big = writeFile(t.path() / "big.mov", pattern(12 * kPiece));
  for (bool stop : {true, false}) {
    SCOPED_TRACE(stop);
    FakeReceiver fake;
    fake.hook = [](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
      if (sub == "chunk?id=1&off=0") return FakeReceiver::status(403, "expired");
      // The other pieces take a moment, so the refusal comes while they are under way.
      if (sub.starts_with("chunk")) std::this_thread::sleep_for(milliseconds(20));
      return std::nullopt;
    };
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Mac", .stopAtFirstError = stop});
    auto got = c.send(Upload{big, 12 * kPiece, 0, "big.mov"}, [](int64_t) {});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().answer.status, 403);
    EXPECT_TRUE(got.error().piece);
    // The refused lane ends; the others take no further piece, or send all the rest.
    if (stop) {
      EXPECT_LT(fake.callsTo("PUT chunk").size(), 12u);
    } else {
      EXPECT_EQ(fake.callsTo("PUT chunk").size(), 12u);
    }
    EXPECT_TRUE(fake.callsTo("POST finish").empty());
    // 403 is final by default, so the refused piece gets no pause.
    EXPECT_TRUE(clock.sleeps.empty());
  }
}

// Rows cover a missing file, which keeps the system's error text, and files shorter than the size
// given, on both the one-request and the piece path. A file longer than given is refused under
// refuseGrown, and otherwise only its first size bytes are sent.
TEST(RouteClient, LocalFilesThatCannotBeReadWholeAreReadFailures) {
  TempDir t;
  auto five = writeFile(t.path() / "five.jpg", "12345");
  struct Row {
    const char* name;
    fs::path file;
    int64_t size;
    bool refuseGrown;
    bool systemText;
    bool ok;
  } rows[] = {
      {"missing", t.path() / "gone.jpg", 5, false, true, false},
      {"shorter than counted", five, 6, false, false, false},
      {"larger, with pieces, shorter than counted", five, protocol::kOneLimit + 1, false, false, false},
      {"grown since counted, refused", five, 4, true, false, false},
      {"grown since counted, its first bytes sent", five, 4, false, false, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeReceiver fake;
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Mac", .refuseGrown = r.refuseGrown});
    auto got = c.send(Upload{r.file, r.size, 0, "P/x.jpg"}, [](int64_t) {});
    EXPECT_EQ(got.has_value(), r.ok);
    if (r.ok) {
      EXPECT_EQ(fake.files["P/x.jpg"].data, "1234");
      continue;
    }
    EXPECT_EQ(got.error().kind, Failure::Kind::Read);
    EXPECT_EQ(got.error().error.text.empty(), !r.systemText);
    EXPECT_TRUE(fake.callsTo("POST one").empty());
    // Even where start was sent, a read failure means no finish follows.
    EXPECT_TRUE(fake.callsTo("POST finish").empty());
  }
}

// 2500 entries give batches of 1000, 1000 and 500. The fake answers each batch's first and last
// index plus an index out of range, a negative one and a non-integer, which must all be dropped.
TEST(RouteClient, CheckAsksInBatchesAndCountsFromEachBatchStart) {
  std::vector<CheckEntry> entries;
  for (int i = 0; i < 2500; ++i) entries.push_back({"P/" + std::to_string(i) + ".jpg", i, std::nullopt});
  entries[1].hash = "abc";
  std::vector<nlohmann::json> asked;
  FakeReceiver fake([&](const http::ClientRequest& req) {
    asked.push_back(nlohmann::json::parse(req.body));
    // The first and the last of each batch, and nonsense.
    return answer(200, nlohmann::json{{"have", {0, asked.back()["files"].size() - 1, 5000, -1, "x"}}}.dump());
  });
  StepClock clock;
  auto c = plainClient(fake, clock, Options{.from = "Windows PC"});
  auto got = c.check(entries);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::set<size_t>{0, 999, 1000, 1999, 2000, 2499}));
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0]["from"], "Windows PC");
  EXPECT_EQ(asked[0]["files"].size(), kCheckBatch);
  // Only the entry with a hash carries an "h" key; comparing as JSON objects ignores key order.
  EXPECT_EQ(asked[0]["files"][1], (nlohmann::json{{"h", "abc"}, {"p", "P/1.jpg"}, {"s", 1}}));
  EXPECT_EQ(asked[1]["files"][0], (nlohmann::json{{"p", "P/1000.jpg"}, {"s", 1000}}));
  EXPECT_EQ(asked[2]["files"].size(), 500u);
  EXPECT_EQ(pairs(fake.requests[0].headers), (Pairs{{"Content-Type", "application/json"}}));
  EXPECT_TRUE(c.check({}).value().empty());
  EXPECT_EQ(fake.requests.size(), 3u);  // nothing to ask: no request
}

// The same kept path and from go out form-encoded or percent-encoded. "&", "=" and "/" are escaped
// either way, so they cannot split the query.
TEST(RouteClient, QueryValuesAsTheProgramWritesThem) {
  TempDir t;
  auto file = writeFile(t.path() / "a.jpg", "aa");
  for (bool plus : {true, false}) {
    FakeReceiver fake;
    StepClock clock;
    auto c = plainClient(fake, clock, Options{.from = "Windows PC", .plusForSpace = plus});
    ASSERT_TRUE(c.send(Upload{file, 2, 5, "Trip 2019/a&b=c.jpg"}, [](int64_t) {}));
    EXPECT_EQ(fake.calls.at(0), plus ? "POST one?p=Trip+2019%2Fa%26b%3Dc.jpg&s=2&m=5&f=Windows+PC"
                                     : "POST one?p=Trip%202019%2Fa%26b%3Dc.jpg&s=2&m=5&f=Windows%20PC");
  }
}

// Every answer is 500: ping returns it as it is, and log is repeated up to the attempt count only
// with retryLog.
TEST(RouteClient, PingAndLogGoOnceUnlessLogsAreTried) {
  for (bool retryLog : {false, true}) {
    SCOPED_TRACE(retryLog);
    FakeReceiver fake([](const http::ClientRequest&) { return answer(500, ""); });
    StepClock clock;
    // The ten-second logTimeout must reach the log request in place of the ordinary timeout.
    auto c = plainClient(fake, clock, Options{.from = "Mac", .retryLog = retryLog, .logTimeout = std::chrono::seconds(10)});
    auto p = c.ping();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->status, 500);
    c.log("Mac helper: sending 3 items");
    EXPECT_EQ(fake.callsTo("GET ping").size(), 1u);
    auto logs = fake.sent("/log");
    ASSERT_EQ(logs.size(), retryLog ? static_cast<size_t>(protocol::kAttempts) : 1u);
    EXPECT_EQ(logs[0].body, "Mac helper: sending 3 items");
    EXPECT_EQ(logs[0].timeout, std::chrono::seconds(10));
  }
  // A JSON array is not an object, so nothing is read. A number for root leaves it empty while
  // computer is still read.
  EXPECT_EQ(readPing("[1]"), std::nullopt);
  auto p = readPing(R"({"computer":"NEWPC","root":5})");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->computer, "NEWPC");
  EXPECT_EQ(p->root, std::nullopt);
}

// After the exchange the body must be back in req, and no Content-Type header is added when it is
// empty. Paths with a space, a control byte or a non-ASCII byte fail as Invalid without reaching
// the fake.
TEST(PlainTransport, LendsTheBodyAndRefusesAnAddressItCannotSend) {
  FakeReceiver fake;
  PlainTransport way(fake, kBase);
  Request req;
  req.method = "PUT";
  req.path = "chunk?id=1&off=0";
  req.body = "piece";
  req.readTimeout = milliseconds(60000);
  auto r = way.exchange(req);
  ASSERT_TRUE(r);
  EXPECT_EQ(req.body, "piece");
  ASSERT_EQ(fake.requests.size(), 1u);
  EXPECT_EQ(fake.requests[0].url, kBase + "chunk?id=1&off=0");
  EXPECT_TRUE(fake.requests[0].headers.empty());
  EXPECT_EQ(fake.requests[0].readTimeout, milliseconds(60000));
  for (std::string bad : {"one?p=a b", "one?p=\x01", "one?p=\xc3\xa9"}) {
    req.path = bad;
    auto refused = way.exchange(req);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Invalid);
  }
  EXPECT_EQ(fake.requests.size(), 1u);
}

// The fake relay opens the sealed request with the same key, using the method and path as
// associated data, and replies sealed. A text/plain answer is taken as the relay's own, and a body
// that will not open becomes an Invalid error.
TEST(SealedTransport, SealsForTheRouteAndTellsTheRelaysOwnAnswers) {
  const std::string key(32, 'k');
  struct Row {
    const char* name;
    std::function<Result<http::ClientResponse>(const http::ClientRequest&)> relay;
    int status;
    std::string body;
    bool byTheWay;
    std::optional<ErrorKind> error;
  } rows[] = {
      {"the computer's sealed answer",
       [&](const http::ClientRequest& req) -> Result<http::ClientResponse> {
         auto opened = away::unseal(key, req.body, away::requestAad("PUT", "/chunk?id=7&off=0"));
         if (!opened || *opened != "piece") return fail("request did not open");
         return http::ClientResponse{204, {{"Content-Type", "application/octet-stream"}},
                                     away::seal(key, "", away::replyAad("/chunk?id=7&off=0"))};
       },
       204, "", false, std::nullopt},
      {"the relay's plain answer",
       [](const http::ClientRequest&) -> Result<http::ClientResponse> {
         // The relay's plain body comes back without its trailing newline.
         return http::ClientResponse{503, {{"Content-Type", "text/plain"}}, "too many at once\n"};
       },
       503, "too many at once", true, std::nullopt},
      {"an answer that does not open",
       [](const http::ClientRequest&) -> Result<http::ClientResponse> {
         return http::ClientResponse{200, {{"Content-Type", "application/octet-stream"}}, "junk"};
       },
       0, "", false, ErrorKind::Invalid},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    FakeReceiver fake(r.relay);
    SealedTransport way(fake, key, "phone-1", "https://relay.test", {{"X-PL-Home", "home-1"}});
    Request req;
    req.method = "PUT";
    req.path = "chunk?id=7&off=0";
    req.contentType = "application/json";  // the sealed body has its own
    req.body = "piece";
    auto got = way.exchange(req);
    ASSERT_EQ(fake.requests.size(), 1u);
    EXPECT_EQ(fake.requests[0].url, "https://relay.test/chunk?id=7&off=0");
    // The home and phone headers come first, and the sealed body's octet-stream type replaces the
    // request's own Content-Type.
    EXPECT_EQ(pairs(fake.requests[0].headers),
              (Pairs{{"X-PL-Home", "home-1"}, {"X-PL-Phone", "phone-1"}, {"Content-Type", "application/octet-stream"}}));
    if (r.error) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().kind, *r.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text;
    EXPECT_EQ(got->status, r.status);
    EXPECT_EQ(got->body, r.body);
    EXPECT_EQ(got->byTheWay, r.byTheWay);
  }
}

}  // namespace
}  // namespace route
