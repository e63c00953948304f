// Pelorin for Mac finding the receiver: the address in its own bundle's folder name (fromName)
// and in a download record's URL (parse). An address that comes out is "host:port/CODE" with a
// numeric port and a six-digit code; one from a name is a dotted IPv4 address.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "MacSender/where_from.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

bool digits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

// Returns the host.
std::string_view checkShape(std::string_view a) {
  size_t slash = a.rfind('/');
  check(slash != std::string_view::npos && slash == a.size() - 7);
  check(digits(a.substr(slash + 1)));
  size_t colon = a.rfind(':', slash);
  check(colon != std::string_view::npos && colon > 0);
  check(digits(a.substr(colon + 1, slash - colon - 1)));
  return a.substr(0, colon);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto a = mac::WhereFrom::fromName(in)) {
    std::string_view host = checkShape(*a);
    int dots = 0;
    for (char c : host) {
      check((c >= '0' && c <= '9') || c == '.');
      dots += c == '.';
    }
    check(dots == 3);
  }
  if (auto a = mac::WhereFrom::parse(in)) (void)checkShape(*a);
  return 0;
}
