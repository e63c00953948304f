// Pelorin for Windows finding the receiver: what a person typed or pasted (normalize), a URL
// (fromURL) and a downloaded file's Zone.Identifier text (addressFromZone). Whatever comes in, an
// address that comes out has the one shape the sender dials, and normalize's own output reads back
// the same.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "wendrel/address.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// "authority/CODE": six digits after the only slash, an authority without spaces or user part.
void checkFound(const std::string& a) {
  if (a.empty()) return;
  size_t slash = a.find('/');
  check(slash != std::string::npos && slash > 0 && slash == a.size() - 7);
  check(digits(std::string_view(a).substr(slash + 1)));
  for (unsigned char c : a.substr(0, slash)) check(c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '@');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string base = wendrel::normalize(in);
  if (!base.empty()) {
    check(base.starts_with("http://") && base.ends_with("/"));
    check(wendrel::normalize(base) == base);
    std::string back = wendrel::fromURL(base);
    check(!back.empty());
    check(base == "http://" + back.substr(0, back.size() - 7) + "/c/" + back.substr(back.size() - 6) + "/");
  }
  checkFound(wendrel::fromURL(in));
  std::string zone = wendrel::addressFromZone(in);
  checkFound(zone);
  if (!zone.empty()) check(in.find("Url=") != std::string_view::npos);
  return 0;
}
