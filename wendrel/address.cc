/*
 * Turns text a person typed, or a browser recorded, into the receiver's address. normalize
 * rebuilds a full route base from bare digit runs alone. fromURL takes host and code out of an
 * http URL. addressFromZone reads a download's zone record line by line and hands each HostUrl or
 * ReferrerUrl value to fromURL. Each function returns "" for anything it cannot read, never an
 * error.
 */
#include "wendrel/address.h"

#include <cctype>
#include <vector>

#include "common/fsutil.h"

namespace wendrel {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

// Only maximal runs of ASCII digits count, and every other character is a separator: dot, colon,
// comma, slash or space. So "10,0,0,213,8765,441350" yields six runs, the same as the dotted form.
std::string normalize(std::string_view typed) {
  std::vector<std::string> runs;
  for (size_t i = 0; i < typed.size();) {
    if (!isDigit(typed[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < typed.size() && isDigit(typed[j])) ++j;
    runs.emplace_back(typed.substr(i, j - i));
    i = j;
  }
  if (runs.empty()) return "";
  // The last run is the code and must be exactly six digits. "441350" alone passes this check, but
  // it leaves no address runs, so it fails further down.
  const std::string code = runs.back();
  if (code.size() != 6) return "";
  size_t n = runs.size();
  std::string port = "8765";
  std::vector<std::string> addr;
  if (n == 6) {
    port = runs[4];
    addr.assign(runs.begin(), runs.begin() + 4);
  } else if (n >= 3 && runs[n - 2] == "8765") {
    addr.assign(runs.begin(), runs.begin() + static_cast<long>(n - 2));
  } else {
    addr.assign(runs.begin(), runs.begin() + static_cast<long>(n - 1));
  }
  if (addr.size() == 3) {
    // A dot forgotten after a zero: "10.0.0213" is 10.0.0.213.
    for (size_t k = 0; k < addr.size(); ++k) {
      // Only the first run longer than three digits that starts with 0 is split, and only once.
      // "00213" becomes "0" and "0213", which is still four digits and is refused below.
      if (addr[k].size() > 3 && addr[k][0] == '0') {
        std::string rest = addr[k].substr(1);
        addr[k] = "0";
        addr.insert(addr.begin() + static_cast<long>(k) + 1, rest);
        break;
      }
    }
  }
  if (addr.size() != 4) return "";
  std::string host;
  for (const auto& a : addr) {
    if (a.size() > 3) return "";
    int v = std::stoi(a);  // decimal: at most three digits
    if (v > 255) return "";
    if (!host.empty()) host += ".";
    // to_string drops leading zeros, so "010" becomes 10 and "009" becomes 9 in the rebuilt host.
    host += std::to_string(v);
  }
  return "http://" + host + ":" + port + "/c/" + code + "/";
}

std::string fromURL(std::string_view url) {
  std::string text = trimSpace(url);
  size_t colon = text.find(':');
  // The scheme is whatever stands before the first colon, compared without case. "HTTP:" passes,
  // while "https:" fails, and so does text with no colon at all.
  if (colon == std::string::npos || colon == 0) return "";
  std::string scheme = lower(text.substr(0, colon));
  for (char c : scheme)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return "";
  if (scheme != "http") return "";
  std::string rest = text.substr(colon + 1);
  if (!rest.starts_with("//")) return "";
  rest = rest.substr(2);
  size_t end = rest.find_first_of("/?#");
  std::string authority = rest.substr(0, end);
  // The path exists only when the authority ends at a slash. A query or fragment straight after
  // the host leaves the path empty. The next line then cuts any query or fragment off the path.
  std::string path = end == std::string::npos || rest[end] != '/' ? "" : rest.substr(end);
  if (size_t q = path.find_first_of("?#"); q != std::string::npos) path.resize(q);
  // user:password@ never belongs to the receiver's address.
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  if (authority.empty()) return "";
  for (char c : authority)
    if (std::isspace(static_cast<unsigned char>(c))) return "";
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Slashes at both ends are already gone, so "//c/441350//" splits into "c" and "441350". An
  // empty path still yields one empty part. An empty inner segment, as in "c//441350", leaves an
  // empty second part that fails the length check.
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    parts.push_back(path.substr(start, slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  if (parts.size() < 2 || parts[0] != "c" || parts[1].size() != 6) return "";
  for (char c : parts[1])
    if (!isDigit(c)) return "";
  return authority + "/" + parts[1];
}

std::string addressFromZone(std::string_view text) {
  size_t start = 0;
  // The <= lets an empty text, or a text with no newline, run once. After the last newline, the
  // rest of the text is read as one more line.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // A line over 64 KiB is skipped whole, even if it begins with an address fromURL would accept.
    if (line.size() <= 64 * 1024) {
      // Trimming removes the carriage return of CRLF records and any surrounding spaces before the
      // key is matched.
      std::string l = trimSpace(line);
      // On one line HostUrl is tried before ReferrerUrl, but across lines the earliest accepted
      // line wins. So an https HostUrl is refused and a later http ReferrerUrl is used instead.
      for (std::string_view key : {"HostUrl=", "ReferrerUrl="}) {
        if (l.starts_with(key)) {
          std::string a = fromURL(std::string_view(l).substr(key.size()));
          if (!a.empty()) return a;
        }
      }
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return "";
}

}  // namespace wendrel
