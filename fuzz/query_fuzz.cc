// Query strings and percent-decoding as they come in request targets: "id" and "off" of a piece,
// "id" of a finish, the library's lists. Encoding then decoding gives back the text.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/http.h"

namespace {
class Req : public http::Request {
 public:
  Result<size_t> readSome(char*, size_t) override { return size_t{0}; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);
  auto q = http::parseQuery(in);
  for (const auto& [k, v] : q) (void)k, (void)v;
  std::string plain = http::percentDecode(in, false);
  std::string spaced = http::percentDecode(in, true);
  if (plain.size() > in.size() || spaced.size() > in.size()) std::abort();
  if (http::percentDecode(http::percentEncode(in), false) != in) std::abort();

  Req r;
  r.rawQuery = in;
  r.remote = in;
  (void)r.query("id");
  (void)r.query("off");
  (void)r.hasQuery("default");
  (void)r.remoteHost();
  return 0;
}
