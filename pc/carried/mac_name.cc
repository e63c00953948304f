#include "pc/carried/mac_name.h"

namespace {

bool isDottedIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (true) {
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // A fourth digit in one part, or a value over 255, fails at once.
      if (i - start >= 3 || v > 255) return false;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
}

// An IPv4-mapped IPv6 address in one of these spellings is accepted as well, and it goes into the
// name as written.
bool isIPv4(std::string_view a) {
  if (isDottedIPv4(a)) return true;
  for (std::string_view prefix : {"::ffff:", "::FFFF:", "0:0:0:0:0:ffff:", "0:0:0:0:0:FFFF:"})
    if (a.starts_with(prefix) && isDottedIPv4(a.substr(prefix.size()))) return true;
  return false;
}

}  // namespace

std::optional<std::string> macBundleName(std::string_view host, std::string_view code) {
  std::string_view address = host;
  std::string_view port = "8765";
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    address = host.substr(1, close - 1);
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return std::nullopt;
      port = rest.substr(1);
    }
  } else if (size_t colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    address = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  if (!isIPv4(address)) return std::nullopt;
  // The port becomes part of a folder name on the Mac: nothing but a number may get there.
  if (port.empty() || port.size() > 5) return std::nullopt;
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;
  for (char c : code)
    if (c < '0' || c > '9') return std::nullopt;
  std::string name = "Pelorin for Mac " + std::string(address);
  if (port != "8765") name += " " + std::string(port);
  name += " " + std::string(code) + ".app/";
  return name;
}
