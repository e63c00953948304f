/*
 * Tests the arrival code: parseInt64 against a table of accepted and refused texts, copyBody fed
 * by a reader that gives at most three bytes a call, and the one-request handler pcOne from query
 * to saved file. The One fixture wraps a TestApp and sends FakeRequests through pcOne, counting
 * upload records under the state lock. The name test pauses the first request partway through its
 * body, so that a second arrival and a foreign file can appear while its name is held.
 */
#include "pc/arrive/arrival.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <future>
#include <string>

#include <nlohmann/json.hpp>

#include "common/fsutil.h"
#include "pc/handlers.h"
#include "tests/support/fake_request.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_app.h"

namespace {

using json = nlohmann::json;

// A missing file opens as a failed stream, and the iterators then give an empty string.
std::string readAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Makes the parent folders first, so files can be placed deep in the tree; existing content is
// replaced.
void writeText(const fs::path& p, const std::string& content) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << content;
}

// Both signs stop at a magnitude of INT64_MAX, so "-9223372036854775808" is refused like
// "9223372036854775808"; leading zeros are accepted, while spaces, exponents, hex and fractions
// are not.
TEST(ParseInt64, DecimalWithinRange) {
  struct Row {
    const char* text;
    std::optional<int64_t> want;
  } rows[] = {
      {"0", 0},
      {"42", 42},
      {"+7", 7},
      {"-7", -7},
      {"-0", 0},
      {"0000000000000000000000012", 12},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775807", -INT64_MAX},
      {"9223372036854775808", std::nullopt},
      {"-9223372036854775808", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
      {"1e3", std::nullopt},
      {"0x10", std::nullopt},
      {"1.0", std::nullopt},
      {"--1", std::nullopt},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(parseInt64(row.text), row.want);
  }
}

// Reads the body a few bytes at a time, as a slow connection hands it over, failing where told.
struct Trickle {
  std::string body;
  size_t pos = 0;
  std::optional<size_t> failAt;
  // Once pos reaches failAt, every call fails, so no more bytes are handed over.
  Result<size_t> operator()(char* buf, size_t n) {
    if (failAt && pos >= *failAt) return fail("reset");
    // For example, "hello" comes as 3 bytes, then 2, then 0, which marks the end of the body.
    size_t k = std::min({n, body.size() - pos, size_t{3}});
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  }
};

TEST(CopyBody, WritesAtTheOffsetUpToTheLimit) {
  TempDir dir;
  std::string big(300 << 10, 'x');  // more than one buffer
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  struct Row {
    const char* name;
    std::string body;
    int64_t offset, limit;
    std::optional<size_t> failAt;
    int64_t bytes;
    bool readError;
    std::string file;  // what the file holds afterwards, from byte 0
  } rows[] = {
      {"whole body", "hello", 0, 100, {}, 5, false, "hello"},
      {"at an offset", "hello", 3, 100, {}, 5, false, std::string(3, '\0') + "hello"},
      {"cut at the limit", "hello", 0, 4, {}, 4, false, "hell"},
      {"one byte more than promised shows", "hello", 0, 5, {}, 5, false, "hello"},
      {"across buffers", big, 1, static_cast<int64_t>(big.size()) + 1, {}, static_cast<int64_t>(big.size()), false,
       std::string(1, '\0') + big},
      {"broken body", "hello", 0, 100, 4, 0, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path p = dir.path() / "f";
    auto file = File::open(p, File::Mode::ReadWriteTruncate);
    ASSERT_TRUE(file);
    Trickle read{row.body, 0, row.failAt};
    // std::ref keeps the Trickle shared, so pos advances in this object rather than in a copy held
    // by the std::function.
    Copied c = copyBody(std::ref(read), file->get(), row.offset, row.limit);
    EXPECT_EQ(c.bytes, row.bytes);
    EXPECT_EQ(c.readError.has_value(), row.readError);
    EXPECT_FALSE(c.writeError);
    (void)(*file)->close();
    EXPECT_EQ(readAll(p), row.file);

    // A new Trickle, since the first is used up; without a file the same byte count must come
    // back.
    Trickle discard{row.body, 0, row.failAt};
    EXPECT_EQ(copyBody(std::ref(discard), nullptr, row.offset, row.limit).bytes, row.bytes) << "without a file";
  }
}

// The one-request upload of an old computer, through its handler.
class One : public ::testing::Test {
 public:
  TestApp t;
  App& app = *t.app;
  fs::path from = t.place().root / "From Mac";

  // s is the size, p the path relative to the sender folder, and f names that folder ("Mac" lands
  // under "From Mac", as the tests check); extra adds more, such as m.
  static std::string target(int64_t size, const std::string& rel, const std::string& extra = "") {
    return "/c/123456/one?s=" + std::to_string(size) + "&p=" + rel + "&f=Mac" + extra;
  }
  http::Response send(FakeRequest& req) {
    http::Response res;
    pcOne(app, req, res);
    return res;
  }
  // The upload table is read only under the state lock.
  size_t inTable() {
    std::lock_guard lock(app.state.mu);
    return app.state.uploads.size();
  }
};

TEST_F(One, SavesExactlyThePromisedBytesOrNothing) {
  struct Row {
    const char* name;
    int64_t size;
    std::string body;
    std::optional<size_t> failAt;
    int status;
    std::string answer;
  } rows[] = {
      {"exact", 5, "hello", {}, 200, R"({"saved":"a.jpg"})"},
      {"empty", 0, "", {}, 200, R"({"saved":"a.jpg"})"},
      {"one byte long", 4, "hello", {}, 400, R"({"error":"file interrupted: got 5 of 4 bytes"})"},
      {"short", 6, "hello", {}, 400, R"({"error":"file interrupted: got 5 of 6 bytes"})"},
      {"broken", 5, "hello", 2, 400, R"({"error":"file interrupted: connection reset by peer"})"},
      {"largest size", INT64_MAX, "hello", {}, 400,
       R"({"error":"file interrupted: got 5 of 9223372036854775807 bytes"})"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh app for each row keeps the files and bytes counters at zero and leaves no earlier
    // a.jpg to force a twin.
    TestApp fresh;
    App& a = *fresh.app;
    fs::path file = fresh.place().root / "From Mac" / "d" / "a.jpg";
    FakeRequest req("POST", target(row.size, "d/a.jpg", "&m=1700000000123"), row.body);
    req.failAt = row.failAt;
    http::Response res;
    pcOne(a, req, res);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(res.body, row.answer + "\n");
    // On every outcome, success or failure, no ".partial" file is left behind.
    EXPECT_FALSE(fs::exists(partialPath(file)));
    std::lock_guard lock(a.state.mu);
    EXPECT_TRUE(a.state.uploads.empty()) << "the record goes on every way out";
    if (row.status != 200) {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_EQ(a.state.files, 0);
      continue;
    }
    EXPECT_EQ(readAll(file), row.body);
    struct stat st{};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // m=1700000000123 milliseconds splits into 1700000000 seconds and 123 ms, which is 123000000
    // ns.
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123000000);
    EXPECT_EQ(a.state.files, 1);
    EXPECT_EQ(a.state.bytes, row.size);
    EXPECT_EQ(a.state.recent.front().Rel, "From Mac/d/a.jpg");
  }
}

// While its bytes arrive the record holds the name: a second arrival of the same path takes the
// next twin, and a file that appears under the name meanwhile is never replaced.
TEST_F(One, TheNameIsHeldWhileTheBytesArrive) {
  FakeRequest first("POST", target(8, "a.jpg"), "AAAABBBB");
  // The first request stops after "AAAA". reached signals that point, and release lets it go on.
  first.holdAt = 4;
  auto answer = std::async(std::launch::async, [&] { return send(first); });
  first.reached.wait();
  EXPECT_EQ(inTable(), 1u);

  FakeRequest second("PUT", target(3, "a.jpg"), "two");
  // a.jpg is held by the first record, so the second arrival takes the next twin.
  EXPECT_EQ(send(second).body, "{\"saved\":\"a (2).jpg\"}\n");
  // A file appears at the held name before the first commit's rename.
  writeText(from / "a.jpg", "someone else's");
  first.release.count_down();
  http::Response res = answer.get();

  // The rename never replaces: a.jpg is taken by the foreign file and a (2).jpg by the second
  // arrival, so the bytes land as a (3).jpg.
  EXPECT_EQ(res.body, "{\"saved\":\"a (3).jpg\"}\n");
  EXPECT_EQ(readAll(from / "a.jpg"), "someone else's");
  EXPECT_EQ(readAll(from / "a (2).jpg"), "two");
  EXPECT_EQ(readAll(from / "a (3).jpg"), "AAAABBBB");
  EXPECT_EQ(inTable(), 0u);
}

TEST_F(One, AFileAlreadyHereIsSkippedAndItsBodyDrained) {
  writeText(from / "d/a.jpg", "hello");
  FakeRequest req("POST", target(5, "d/a.jpg"), "hello");
  EXPECT_EQ(send(req).body, "{\"skip\":true}\n");
  // pos 5 shows the whole body was drained even though nothing was written.
  EXPECT_EQ(req.pos, 5u);
  std::lock_guard lock(app.state.mu);
  EXPECT_EQ(app.state.skipped, 1);
  EXPECT_TRUE(app.state.uploads.empty());
  EXPECT_FALSE(fs::exists(from / "d/a (2).jpg"));
}

}  // namespace
