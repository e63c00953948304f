/*
 * Provides HTTP request and response helpers: case-insensitive header lookup, query parsing,
 * percent encoding and decoding, and a bounded body read. Header names compare ASCII
 * case-insensitively, and lookups return the first match. setHeader replaces the first match in
 * place or appends a new header. query and hasQuery parse rawQuery again on every call.
 */
#include "common/http.h"

#include <cctype>

namespace http {

// Compares the strings byte by byte, ignoring ASCII case. Bytes are passed to tolower as unsigned
// char, so bytes above 127 never reach it as negative values.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const Header* findHeader(const std::vector<Header>& headers, std::string_view name) {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h;
  return nullptr;
}

// A missing header and an empty one both give an empty string; hasHeader tells them apart.
std::string Request::header(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? h->value : std::string();
}

bool Request::hasHeader(std::string_view name) const { return findHeader(headers, name) != nullptr; }

std::string Request::query(std::string_view key) const {
  auto q = parseQuery(rawQuery);
  // When a key repeats, find returns one of its values.
  auto it = q.find(std::string(key));
  return it == q.end() ? std::string() : it->second;
}

bool Request::hasQuery(std::string_view key) const { return parseQuery(rawQuery).count(std::string(key)) > 0; }

std::string Request::remoteHost() const {
  // A bracketed IPv6 form such as "[::1]:8080" gives "::1"; without a closing bracket, the whole
  // text is returned.
  if (!remote.empty() && remote.front() == '[') {
    auto end = remote.find(']');
    return end == std::string::npos ? remote : remote.substr(1, end - 1);
  }
  auto colon = remote.rfind(':');
  if (colon == std::string::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

Result<std::string> Request::readBody(size_t limit) {
  std::string out;
  char buf[65536];
  // Reads until the stream ends or limit bytes have arrived. A longer body is cut at limit without
  // an error, and the rest stays unread.
  while (out.size() < limit) {
    auto n = readSome(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

// Matches names case-insensitively, so setting "content-type" replaces the value of an earlier
// "Content-Type" but keeps the earlier spelling.
void Response::setHeader(std::string name, std::string value) {
  for (auto& h : headers)
    if (iequals(h.name, name)) {
      h.value = std::move(value);
      return;
    }
  headers.push_back({std::move(name), std::move(value)});
}

std::string Response::header(std::string_view name) const {
  const Header* h = findHeader(headers, name);
  return h ? h->value : std::string();
}

static int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // A '%' needs two more characters after it. One without two hex digits is kept as it is, so
    // "%zz" stays "%zz" and a trailing "%4" stays "%4".
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    // A '+' becomes a space only when plusIsSpace is set, as for form data.
    out.push_back(plusIsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

namespace {
std::string encode(std::string_view s, std::string_view keep, bool spaceAsPlus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    // Unreserved characters and those in keep pass through unchanged. The c != 0 test means a NUL
    // byte in keep can never exempt a NUL in s.
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || (c != 0 && keep.find(static_cast<char>(c)) != std::string_view::npos);
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else if (spaceAsPlus && c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      // Encodes with upper-case hex: without spaceAsPlus a space becomes %20, and byte 0xE9
      // becomes %E9.
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}
}  // namespace

std::string percentEncode(std::string_view s, std::string_view keep) { return encode(s, keep, false); }
std::string formEncode(std::string_view s) { return encode(s, {}, true); }

std::multimap<std::string, std::string> parseQuery(std::string_view raw) {
  std::multimap<std::string, std::string> out;
  size_t pos = 0;
  // Using <= means the piece after a final '&' is visited too; empty pieces, as in "a=1&&b=2", are
  // skipped.
  while (pos <= raw.size()) {
    size_t amp = raw.find('&', pos);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view part = raw.substr(pos, amp - pos);
    if (!part.empty()) {
      size_t eq = part.find('=');
      std::string_view k = part.substr(0, eq);
      // A piece without '=' gets an empty value, so "flag" maps to "". Key and value are both
      // decoded with '+' read as a space.
      std::string_view v = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      out.emplace(percentDecode(k, true), percentDecode(v, true));
    }
    pos = amp + 1;
  }
  return out;
}

}  // namespace http
