/*
 * Checks that serving a file from disk handles byte ranges, conditional requests and missing
 * paths, and that HTTP dates format and parse back. Each table row builds a fake GET with its own
 * headers and serves the same ten-byte file. It then compares the status, the bytes of the file
 * slice the response points at, and the Content-Range header.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/fsutil.h"
#include "common/reply.h"
#include "tests/support/temp_dir.h"
#include "tests/support/fake_request.h"

namespace {


// The response carries a file slice rather than body text, so its bytes are read back with pread
// at the slice's offset for its length. Having no slice gives an empty string, and so does a
// failed read, because its size becomes 0.
std::string sliceText(const http::Response& res) {
  if (!res.file) return {};
  std::string out(static_cast<size_t>(res.file->length), '\0');
  auto n = res.file->file->pread(out.data(), out.size(), res.file->offset);
  out.resize(n ? *n : 0);
  return out;
}

TEST(ServeFile, RangesAndConditions) {
  TempDir dir;
  fs::path f = dir.path() / "clip.MP4";
  std::ofstream(f, std::ios::binary) << "0123456789";
  // The file time is set in milliseconds while header dates carry whole seconds, so an
  // If-Modified-Since or If-Range of this same second counts as unchanged.
  ASSERT_TRUE(setFileTimesMs(f, 1'700'000'000'000));
  std::string mtime = http::httpDate(1'700'000'000);
  struct Row {
    const char* name;
    std::vector<http::Header> headers;
    int status;
    std::string body;
    std::string contentRange;
  } rows[] = {
      {"whole", {}, 200, "0123456789", ""},
      {"first bytes", {{"Range", "bytes=0-3"}}, 206, "0123", "bytes 0-3/10"},
      {"open end", {{"Range", "bytes=7-"}}, 206, "789", "bytes 7-9/10"},
      {"suffix", {{"Range", "bytes=-2"}}, 206, "89", "bytes 8-9/10"},
      {"past the end clipped", {{"Range", "bytes=5-99"}}, 206, "56789", "bytes 5-9/10"},
      {"beyond the end", {{"Range", "bytes=10-12"}}, 416, "", "bytes */10"},
      {"several ranges: whole", {{"Range", "bytes=0-1,4-5"}}, 200, "0123456789", ""},
      {"garbage range: whole", {{"Range", "pages=1"}}, 200, "0123456789", ""},
      {"not modified", {{"If-Modified-Since", mtime}}, 304, "", ""},
      {"modified since", {{"If-Modified-Since", http::httpDate(1'600'000'000)}}, 200, "0123456789", ""},
      {"if-range matches", {{"Range", "bytes=0-0"}, {"If-Range", mtime}}, 206, "0", "bytes 0-0/10"},
      {"if-range stale", {{"Range", "bytes=0-0"}, {"If-Range", http::httpDate(1'600'000'000)}}, 200, "0123456789", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    FakeRequest req;
    req.method = "GET";
    req.headers = row.headers;
    http::Response res;
    http::serveFile(req, res, f);
    EXPECT_EQ(res.status, row.status);
    EXPECT_EQ(sliceText(res), row.body);
    EXPECT_EQ(res.header("Content-Range"), row.contentRange);
    // Content-Type is checked only on full answers, and the upper-case .MP4 name still expects
    // video/mp4.
    if (row.status == 200) {
      EXPECT_EQ(res.header("Content-Type"), "video/mp4");
    }
  }
}

TEST(ServeFile, MissingFileOrFolderIs404) {
  TempDir dir;
  for (const fs::path& p : {dir.path() / "nope.jpg", dir.path()}) {
    FakeRequest req;
    req.method = "GET";
    http::Response res;
    http::serveFile(req, res, p);
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body, "404 page not found\n");
  }
}

TEST(HttpDate, RoundTrips) {
  EXPECT_EQ(http::httpDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http::parseHttpDate("Sun, 06 Nov 1994 08:49:37 GMT"), 784111777);
  EXPECT_EQ(http::parseHttpDate("yesterday"), std::nullopt);
}

}  // namespace
