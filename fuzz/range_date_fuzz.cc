// Byte ranges and HTTP dates: the Range, If-Range and If-Modified-Since of a file request are
// answered whole, as one slice inside the file, or as unsatisfiable, and a date read back from its
// own text is the same date. The input is three header values split at line feeds.
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <unistd.h>
#include <string>
#include <string_view>

#include "common/fsutil.h"
#include "common/reply.h"

namespace {
class Req : public http::Request {
 public:
  Result<size_t> readSome(char*, size_t) override { return size_t{0}; }
};

constexpr int64_t kSize = 1000;

const fs::path& sample() {
  static const fs::path p = [] {
    fs::path f = fs::temp_directory_path() / ("pelorin-fuzz-range-" + std::to_string(::getpid()) + ".jpg");
    std::ofstream(f, std::ios::binary) << std::string(kSize, 'x');
    return f;
  }();
  return p;
}

void check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string parts[3];
  for (int i = 0; i < 3; ++i) {
    size_t nl = in.find('\n');
    parts[i] = std::string(in.substr(0, nl));
    in = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  }

  for (const auto& text : parts) {
    if (auto t = http::parseHttpDate(text)) {
      auto again = http::parseHttpDate(http::httpDate(*t));
      check(again && *again == *t);
    }
  }

  Req req;
  req.method = "GET";
  if (!parts[0].empty()) req.headers.push_back({"Range", parts[0]});
  if (!parts[1].empty()) req.headers.push_back({"If-Range", parts[1]});
  if (!parts[2].empty()) req.headers.push_back({"If-Modified-Since", parts[2]});
  http::Response res;
  http::serveFile(req, res, sample());
  if (res.status == 200 || res.status == 206) {
    check(res.file.has_value());
    check(res.file->offset >= 0 && res.file->length >= 0 && res.file->length <= kSize - res.file->offset);
    if (res.status == 200) check(res.file->offset == 0 && res.file->length == kSize);
  } else {
    check(res.status == 304 || res.status == 416);
  }
  return 0;
}
