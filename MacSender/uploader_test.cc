/*
 * Tests Uploader against a fake receiver. It covers the normalize address table, ping defaults,
 * retries and their waits, and check batching. It also covers the choice between one request and
 * pieces by size, start answers, a 403 on a piece, read errors and log order. The step clock
 * records sleeps instead of waiting, so retry timing is checked by count and sum. Each send test
 * works in its own temporary directory, removed after the test.
 */
#include "MacSender/uploader.h"

#include <gtest/gtest.h>

#include <fstream>

#include "common/fsutil.h"
#include "tests/support/fake_receiver.h"
#include "tests/support/step_clock.h"

namespace mac {
namespace {

namespace fs = std::filesystem;

TEST(Normalize, Table) {
  struct Row {
    const char* in;
    std::optional<std::string> out;
  };
  const std::string std = "http://10.0.0.213:8765/c/441350/";
  Row rows[] = {
      {"10.0.0.213:8765/441350", std},
      {"http://10.0.0.213:8765/c/441350/", std},
      {"10.0.0.213 441350", std},
      {"  10.0.0.213:8765/441350\n", std},
      {"10.0.0.213:9000/441350", "http://10.0.0.213:9000/c/441350/"},
      {"10.0.0213:8765/441350", std},         // zero repair after dropping the port
      {"10.0.0213 441350", std},              // zero repair of three runs
      {"010.000.000.213:8765/441350", std},   // leading zeros dropped
      {"10.0.0.213:80/441350", "http://10.0.0.213:80/c/441350/"},
      {"10.0.0.213:0099999/441350", "http://10.0.0.213:0099999/c/441350/"},  // port kept as typed
      {"10.0.0.213:8765/44135", std::nullopt},   // five-digit code
      {"10.0.0.213:8765/4413500", std::nullopt}, // seven
      {"10.0.0.256:8765/441350", std::nullopt},  // octet of 256
      {"10.0.213:8765/441350", std::nullopt},    // three numbers, none repairable
      {"1000.0.0.1 441350", std::nullopt},       // four digits not starting with 0
      {"", std::nullopt},
      {"hello", std::nullopt},
      {"１０.0.0.213:8765/441350", std::nullopt},  // full-width digits only separate
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(Uploader::normalize(r.in), r.out);
  }
}

TEST(Uploader, BadAddressFailsConstruction) {
  auto fake = std::make_shared<FakeReceiver>();
  // The code here has three digits, so normalize fails before any request is made.
  auto up = Uploader::make("10.0.0.1/123", fake);
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().description(),
            "That address doesn't look right. Type it exactly as the new computer shows it, for example "
            "10.0.0.213:8765/441350.");
  EXPECT_TRUE(fake->calls.empty());
}

TEST(Uploader, PingReadsNameAndRootWithDefaults) {
  auto fake = std::make_shared<FakeReceiver>();
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  auto p = up->ping();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->computer, "NEWPC");
  // A JSON array, not an object, so the reply's fields fall back to their defaults.
  fake->hook = [](const http::ClientRequest&, const std::string&) -> std::optional<Result<http::ClientResponse>> {
    return FakeReceiver::ok("[1,2]");
  };
  p = up->ping();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->computer, "your new computer");
  EXPECT_EQ(p->root, "");
}

TEST(Uploader, ServerErrorEightTimesThenTheLastOne) {
  auto fake = std::make_shared<FakeReceiver>();
  StepClock clock;
  fake->hook = [](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub == "check") return FakeReceiver::status(500, "disk full");
    return std::nullopt;
  };
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake, clock);
  auto r = up->alreadyThere({{"a.jpg", 1, std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "The new computer had a problem: 500 disk full");
  // A 500 is retried with waits of 600 ms times the attempt number, from 600 to 4800 ms, summing
  // to 600 × 36 = 21600 ms.
  EXPECT_EQ(fake->callsTo("POST check").size(), 8u);
  Duration total{};
  for (auto d : clock.sleeps) total += d;
  EXPECT_EQ(clock.sleeps.size(), 8u);
  EXPECT_EQ(clock.sleeps.front(), std::chrono::milliseconds(600));
  EXPECT_EQ(clock.sleeps.back(), std::chrono::milliseconds(4800));
  EXPECT_EQ(total, std::chrono::milliseconds(21600));
}

TEST(Uploader, NetworkFailureThenSuccessAndNoRetryOn403) {
  auto fake = std::make_shared<FakeReceiver>();
  StepClock clock;
  int n = 0;
  fake->hook = [&](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub != "check") return std::nullopt;
    if (++n <= 2) return Result<http::ClientResponse>(fail("Connection refused"));
    // Two refused connections cost two waits before this answer. Only 0 is a valid index in a
    // batch of two, so 7, -1 and "x" are dropped.
    return FakeReceiver::ok(R"({"have":[0, 7, -1, "x"]})");
  };
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake, clock);
  auto r = up->alreadyThere({{"a.jpg", 1, std::nullopt}, {"b.jpg", 2, std::nullopt}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (std::set<size_t>{0}));  // indexes outside the batch are ignored
  EXPECT_EQ(clock.sleeps.size(), 2u);

  fake->hook = [&](const http::ClientRequest&, const std::string&) -> std::optional<Result<http::ClientResponse>> {
    return FakeReceiver::status(403, "This address has expired.");
  };
  clock.sleeps.clear();
  r = up->alreadyThere({{"a.jpg", 1, std::nullopt}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError::Kind::expired);
  // A 403 ends the request at once, with no wait.
  EXPECT_TRUE(clock.sleeps.empty());

  // Transport failures name the system's reason.
  fake->hook = [&](const http::ClientRequest&, const std::string&) -> std::optional<Result<http::ClientResponse>> {
    return Result<http::ClientResponse>(fail("Connection refused"));
  };
  auto p = up->ping();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().description(), "No answer from the new computer (Connection refused).");
}

TEST(Uploader, CheckGoesInBatchesOfAThousand) {
  auto fake = std::make_shared<FakeReceiver>();
  int batch = 0;
  std::vector<size_t> sizes;
  fake->hook = [&](const http::ClientRequest& req, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub != "check") return std::nullopt;
    auto j = nlohmann::json::parse(req.body);
    EXPECT_EQ(j["from"], "Mac");
    sizes.push_back(j["files"].size());
    // Only the second batch reports its index 0, which maps to entry 1000 of the whole list.
    return FakeReceiver::ok(++batch == 2 ? R"({"have":[0]})" : R"({"have":[]})");
  };
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  std::vector<CheckEntry> entries;
  for (int i = 0; i < 2500; i++) entries.push_back({"f" + std::to_string(i) + ".jpg", i, std::nullopt});
  auto r = up->alreadyThere(entries);
  ASSERT_TRUE(r);
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 500}));
  EXPECT_EQ(*r, (std::set<size_t>{1000}));
  // An empty list sends no request, so the count stays at three.
  EXPECT_TRUE(up->alreadyThere({}).value().empty());
  EXPECT_EQ(fake->callsTo("POST check").size(), 3u);
}

class SendTest : public ::testing::Test {
 protected:
  // Named after the process and the test, so runs and tests don't share files.
  fs::path dir = fs::temp_directory_path() / ("mac-up-" + std::to_string(::getpid()) + "-" +
                                              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  void SetUp() override { fs::create_directories(dir); }
  void TearDown() override { fs::remove_all(dir); }
  fs::path make(const std::string& name, size_t size) {
    std::string data(size, '\0');
    // The bytes vary with the index, so a piece placed at the wrong offset shows up in the final
    // comparison.
    for (size_t i = 0; i < size; i++) data[i] = static_cast<char>((i * 7919) >> 8);
    std::ofstream(dir / name, std::ios::binary).write(data.data(), static_cast<long>(data.size()));
    return dir / name;
  }
};

TEST_F(SendTest, SizesChooseOneOrPieces) {
  auto fake = std::make_shared<FakeReceiver>();
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  std::atomic<int64_t> sent{0};
  auto count = [&](int64_t n) { sent += n; };

  // A file of exactly kOneLimit bytes still goes as one request. Its size appears as s=8388608 and
  // the given date as m in milliseconds.
  auto small = make("small.jpg", protocol::kOneLimit);
  ASSERT_TRUE(up->send(small, "Pics/small.jpg", TimePoint(std::chrono::milliseconds(1'600'000'000'123)), count));
  EXPECT_EQ(sent, protocol::kOneLimit);
  auto ones = fake->callsTo("POST one?");
  ASSERT_EQ(ones.size(), 1u);
  EXPECT_EQ(ones[0], "POST one?p=Pics%2Fsmall.jpg&s=8388608&m=1600000000123&f=Mac");

  sent = 0;
  // One byte over the limit switches to pieces. The non-ASCII name checks that the stored path
  // keeps its characters.
  auto big = make("big é.mov", protocol::kOneLimit + 1);
  ASSERT_TRUE(up->send(big, "Pics/big é.mov", std::nullopt, count));
  EXPECT_EQ(sent, protocol::kOneLimit + 1);
  auto chunks = fake->callsTo("PUT chunk");
  // Sorted because the pieces may be sent in any order. Offsets 0, 4194304 and 8388608 cover the
  // 8388609 bytes.
  std::sort(chunks.begin(), chunks.end());
  EXPECT_EQ(chunks, (std::vector<std::string>{"PUT chunk?id=1&off=0", "PUT chunk?id=1&off=4194304",
                                              "PUT chunk?id=1&off=8388608"}));
  EXPECT_EQ(fake->callsTo("POST finish").size(), 1u);
  std::ifstream in(big, std::ios::binary);
  std::string want((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(fake->files["Pics/big é.mov"].data, want);
}

// Without a date of its own a file is sent with its modification time, to the millisecond.
TEST_F(SendTest, AFileWithoutADateCarriesItsModificationTimeInMilliseconds) {
  auto fake = std::make_shared<FakeReceiver>();
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  auto file = make("ms.jpg", 10);
  // The modification time carries a millisecond part, 457, which must appear unchanged as m.
  ASSERT_TRUE(setFileTimesMs(file, 1'600'000'000'457));
  ASSERT_TRUE(up->send(file, "ms.jpg", std::nullopt, [](int64_t) {}));
  EXPECT_EQ(fake->callsTo("POST one?"), (std::vector<std::string>{"POST one?p=ms.jpg&s=10&m=1600000000457&f=Mac"}));
}

TEST_F(SendTest, StartAnswersSkipHaveAndNoId) {
  auto fake = std::make_shared<FakeReceiver>();
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  auto big = make("big.mov", 3 * protocol::kPiece);
  std::string answer;
  fake->hook = [&](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub == "start") return FakeReceiver::ok(answer);
    return std::nullopt;
  };
  struct Row {
    const char* name;
    std::string answer;
    size_t chunks, finishes;
    bool ok;
  };
  // skip uploads nothing yet reports every byte as sent. have lists the pieces the receiver
  // already holds, so only the missing ones go before finish. A start answer without an id, or one
  // that isn't JSON, fails with "no id".
  Row rows[] = {
      {"skip", R"({"skip":true})", 0, 0, true},
      {"have every piece", R"({"id":"9","have":[0,4194304,8388608]})", 0, 1, true},
      {"have one piece", R"({"id":"9","have":[4194304]})", 2, 1, true},
      {"no id", R"({"have":[]})", 0, 0, false},
      {"not json", "<html>", 0, 0, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    {
      std::lock_guard lock(fake->mu);
      fake->calls.clear();
      // Each row clears the calls and seeds upload "9" so finish has something to complete.
      fake->uploads["9"] = {"big.mov", std::string(3 * protocol::kPiece, '\0')};
    }
    answer = r.answer;
    int64_t sent = 0;
    std::mutex m;
    auto res = up->send(big, "big.mov", std::nullopt, [&](int64_t n) {
      std::lock_guard lock(m);
      sent += n;
    });
    EXPECT_EQ(res.has_value(), r.ok);
    if (!r.ok) {
      EXPECT_EQ(res.error().description(), "The new computer had a problem: no id");
    } else {
      EXPECT_EQ(sent, 3 * protocol::kPiece);
    }
    EXPECT_EQ(fake->callsTo("PUT chunk").size(), r.chunks);
    EXPECT_EQ(fake->callsTo("POST finish").size(), r.finishes);
  }
}

TEST_F(SendTest, ExpiredPieceStopsTheFileWithoutFinish) {
  auto fake = std::make_shared<FakeReceiver>();
  StepClock clock;
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake, clock);
  auto big = make("big.mov", 12 * protocol::kPiece);
  fake->hook = [&](const http::ClientRequest&, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    // The first piece is refused with 403 while the others are slowed by 20 ms, so the refusal
    // arrives with pieces still left.
    if (sub.starts_with("chunk") && sub.ends_with("off=0")) return FakeReceiver::status(403, "expired");
    if (sub.starts_with("chunk")) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::nullopt;
  };
  auto r = up->send(big, "big.mov", std::nullopt, [](int64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, SendError::Kind::expired);
  EXPECT_TRUE(fake->callsTo("POST finish").empty());
  // Fewer than twelve chunk requests shows the remaining pieces weren't sent after the refusal,
  // and no sleeps shows there was no retry.
  EXPECT_LT(fake->callsTo("PUT chunk").size(), 12u);  // the others took no further pieces
  EXPECT_TRUE(clock.sleeps.empty());
}

TEST_F(SendTest, UnreadableFileIsAReadError) {
  auto fake = std::make_shared<FakeReceiver>();
  auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
  // A missing file fails the regular-file check before any request.
  auto r = up->send(dir / "gone.jpg", "gone.jpg", std::nullopt, [](int64_t) {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().description(), "Could not read gone.jpg.");
  EXPECT_TRUE(fake->calls.empty());
}

TEST(Uploader, LogLinesGoOutInOrder) {
  auto fake = std::make_shared<FakeReceiver>();
  std::vector<std::string> lines;
  std::mutex m;
  fake->hook = [&](const http::ClientRequest& req, const std::string& sub) -> std::optional<Result<http::ClientResponse>> {
    if (sub != "log") return std::nullopt;
    std::lock_guard lock(m);
    lines.push_back(req.body);
    return FakeReceiver::status(204, "");
  };
  {
    auto up = *Uploader::make("10.0.0.1:8765/123456", fake);
    up->log("one");
    up->log("two");
  }  // the queue is sent before the uploader goes
  EXPECT_EQ(lines, (std::vector<std::string>{"one", "two"}));
}

}  // namespace
}  // namespace mac
