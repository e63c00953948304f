/*
 * Works out the receiver's address as "host:port/code" for the running app. address first reads it
 * from the bundle's folder name through fromName. Failing that, it collects download URLs, the
 * bundle's quarantine records first and then the where-from records of matching entries in
 * home/Downloads, and returns the first one parse accepts. Both parsers fall back to port 8765
 * when none is given.
 */
#include "MacSender/where_from.h"

#include <algorithm>
#include <regex>

#include "common/fsutil.h"

namespace mac::WhereFrom {

namespace fs = std::filesystem;

std::optional<std::string> fromName(std::string_view name) {
  // Four dotted groups of one to three digits, an optional port of two to five digits, and a
  // six-digit code that may be followed only by whitespace. The parts are separated by runs of
  // spaces, underscores or hyphens.
  static const std::regex pattern(R"((\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?:[ _-]+(\d{2,5}))?[ _-]+(\d{6})\s*$)");
  std::string text(name);
  std::smatch m;
  if (!std::regex_search(text, m, pattern)) return std::nullopt;
  std::string matched = m.str(0);
  while (!matched.empty() && std::isspace(static_cast<unsigned char>(matched.back()))) matched.pop_back();
  std::vector<std::string> pieces;
  std::string cur;
  // Dots are not separators, so the IP stays whole and the pieces are IP, optional port, code.
  for (char c : matched) {
    if (c == ' ' || c == '_' || c == '-') {
      if (!cur.empty()) pieces.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) pieces.push_back(cur);
  if (pieces.size() < 2) return std::nullopt;
  std::string port = pieces.size() == 3 ? pieces[1] : "8765";
  return pieces.front() + ":" + port + "/" + pieces.back();
}

std::optional<std::string> parse(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return std::nullopt;
  std::string_view rest = url.substr(scheme.size());
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view path = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  // The query or fragment is cut off, so "/c/441350?x=1" still yields the code.
  if (size_t q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  // Userinfo before the last '@' is dropped.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
  std::string host, port;
  // A bracketed IPv6 host keeps its brackets; anything after ']' other than ":port" is rejected.
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(authority.substr(0, close + 1));
    std::string_view after = authority.substr(close + 1);
    if (after.starts_with(":")) port = std::string(after.substr(1));
    else if (!after.empty()) return std::nullopt;
  } else {
    // With no colon, npos makes substr take the whole authority as the host.
    size_t colon = authority.rfind(':');
    host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) port = std::string(authority.substr(colon + 1));
  }
  if (host.empty()) return std::nullopt;
  // An empty port passes this check and gets the default below; any non-digit rejects the URL.
  if (!std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (port.empty()) port = "8765";
  std::vector<std::string_view> pieces;
  size_t i = 0;
  // Empty pieces are skipped, so "//c//441350" splits like "/c/441350". When j reaches the end, i
  // becomes size+1 and the loop stops.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) pieces.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  // Pieces after the code, such as a file name, are ignored.
  if (pieces.size() < 2 || pieces[0] != "c" || pieces[1].size() != 6) return std::nullopt;
  if (!std::all_of(pieces[1].begin(), pieces[1].end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return host + ":" + port + "/" + std::string(pieces[1]);
}

fs::path bundleOf(const fs::path& executable) {
  // Climbs toward the root and returns the nearest ancestor ending in ".app". The p == parent_path
  // test stops at the root, and the empty test stops on a relative path.
  for (fs::path p = executable.parent_path(); !p.empty() && p != p.parent_path(); p = p.parent_path())
    if (p.extension() == ".app") return p;
  return executable.parent_path();
}

std::optional<std::string> address(const fs::path& bundle, const fs::path& home) {
  fs::path b = bundle;
  // A trailing separator leaves an empty filename, so the name is taken from the parent.
  if (!b.empty() && b.filename().empty()) b = b.parent_path();
  // Only a bundle's ".app" counts as its extension: the address in the name has dots of its own.
  std::string name = toUtf8(b.filename());
  if (name.ends_with(".app")) name.resize(name.size() - 4);
  if (auto a = fromName(name)) return a;
  std::vector<std::string> candidates = quarantineURLs(bundle);
  std::error_code ec;
  // Errors go into ec, so a missing Downloads folder or a failed step just ends the scan.
  for (fs::directory_iterator it(home / "Downloads", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = toUtf8(it->path().filename());
    // Only entries whose names start with these two prefixes are read.
    if (!name.starts_with("Pelorin-for-Mac") && !name.starts_with("mac-helper")) continue;
    for (auto& u : whereFroms(it->path())) candidates.push_back(std::move(u));
  }
  // The first candidate that parses wins, so quarantine URLs take priority over the Downloads
  // records.
  for (const auto& c : candidates)
    if (auto a = parse(c)) return a;
  return std::nullopt;
}

}  // namespace mac::WhereFrom
