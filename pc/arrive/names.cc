#include "pc/arrive/names.h"

#include <array>
#include <cstdio>
#include <system_error>
#include <vector>

#include "common/fsutil.h"
#include "common/utf8.h"
#include "pc/app.h"

namespace {

// Names Windows keeps for devices whatever extension follows them; a file called con.txt cannot be
// made there, so such an element gets a "_" in front.
constexpr std::array<std::string_view, 22> kReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

bool isReserved(std::string_view stem) {
  if (stem.size() < 3 || stem.size() > 4) return false;
  std::string up(stem);
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  for (auto r : kReservedNames)
    if (up == r) return true;
  return false;
}

// Length of the white-space character that starts at s[i] (ASCII or the Unicode spaces a phone
// keyboard can produce), or 0.
size_t spaceAt(std::string_view s, size_t i) {
  auto u = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  unsigned c = u(0);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  if (c == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (c == 0xE1 && u(1) == 0x9A && u(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && u(1) == 0x80 && ((u(2) >= 0x80 && u(2) <= 0x8A) || u(2) == 0xA8 || u(2) == 0xA9 || u(2) == 0xAF))
    return 3;                                               // U+2000..200A, U+2028, U+2029, U+202F
  if (c == 0xE2 && u(1) == 0x81 && u(2) == 0x9F) return 3;  // U+205F
  if (c == 0xE3 && u(1) == 0x80 && u(2) == 0x80) return 3;  // U+3000
  return 0;
}

// Length of the white-space character that ends just before s[end], or 0.
size_t spaceBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len)
    if (spaceAt(s, end - len) == len) return len;
  return 0;
}

std::string trimWhite(std::string_view s) {
  size_t a = 0, b = s.size();
  while (a < b) {
    size_t n = spaceAt(s, a);
    if (n == 0 || a + n > b) break;
    a += n;
  }
  while (b > a) {
    size_t n = spaceBefore(s, b);
    if (n == 0 || b - n < a) break;
    b -= n;
  }
  return std::string(s.substr(a, b - a));
}

std::string_view trimDots(std::string_view s, bool front) {
  while (front && !s.empty() && s.front() == '.') s.remove_prefix(1);
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool isDrivePrefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// The offset of the extension (the last "." of the last element) in a UTF-8 path text, or npos.
size_t extensionAt(std::string_view s) {
  for (size_t i = s.size(); i-- > 0;) {
    char c = s[i];
    if (c == '.') return i;
    if (c == '/' || (fs::path::preferred_separator == '\\' && c == '\\')) break;
  }
  return std::string_view::npos;
}

std::string twinText(std::string_view s, int n) {
  size_t dot = extensionAt(s);
  std::string_view stem = dot == std::string_view::npos ? s : s.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? std::string_view{} : s.substr(dot);
  char num[16];
  std::snprintf(num, sizeof num, " (%d)", n);
  return std::string(stem) + num + std::string(ext);
}

// The white space and dots that Windows drops from the end of a name, gone after a cut.
std::string trimEnd(std::string s) {
  for (;;) {
    if (!s.empty() && s.back() == '.') {
      s.pop_back();
    } else if (size_t n = spaceBefore(s, s.size()); n > 0) {
      s.resize(s.size() - n);
    } else {
      return s;
    }
  }
}

// A cleaned file name made to fit: short enough for its twins and its ".partial" (the stem is cut,
// the extension kept, whole characters only), and never itself ending in ".partial", which is
// what unfinished arrivals are called and what the clean-up at start deletes.
std::string fitName(std::string name, std::string_view fallback) {
  if (name.size() > kMaxNameBytes) {
    size_t dot = name.rfind('.');
    std::string ext = dot != std::string::npos && dot > 0 && name.size() - dot <= 32 ? name.substr(dot) : "";
    std::string stem = trimEnd(std::string(cutUtf8(std::string_view(name).substr(0, name.size() - ext.size()),
                                                   kMaxNameBytes - ext.size())));
    name = stem.empty() ? std::string(fallback) + ext : stem + ext;
  }
  if (name.ends_with(".partial")) name[name.size() - 8] = '_';
  return name;
}

bool entryExists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// Exists, is not a folder, and has exactly that size.
bool fileOfSize(const fs::path& p, int64_t size) {
  std::error_code ec;
  if (fs::is_directory(p, ec)) return false;
  auto got = fs::file_size(p, ec);
  return !ec && static_cast<int64_t>(got) == size;
}

}  // namespace

std::string cleanName(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c == '\\') c = '/';

  if (s.empty()) {
    s = ".";
  } else {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (isDrivePrefix(s)) s.erase(0, 2);
    if (auto slash = s.rfind('/'); slash != std::string::npos) s.erase(0, slash + 1);
    if (s.empty()) s = "\\";
  }

  for (auto& c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || std::string_view("<>:\"/\\|?*").find(c) != std::string_view::npos) c = '_';
  }

  std::string out = trimWhite(trimDots(s, true));
  // Dots left behind white space (" . ") would name the folder itself or its parent.
  if (out.find_first_not_of('.') == std::string::npos) out = "photo";
  return fitName(out, "photo");
}

namespace {

// The cleaned elements of a relative path: never empty, never "." or "..".
std::vector<std::string> relElements(std::string_view rel) {
  std::vector<std::string> elements;
  size_t start = 0;
  for (;;) {
    size_t end = rel.find_first_of("/\\", start);
    std::string e(rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    for (auto& c : e) {
      unsigned char u = static_cast<unsigned char>(c);
      if (u < 32 || c == '<' || c == '>' || c == ':' || c == '"' || c == '|' || c == '?' || c == '*') c = '_';
    }
    // From the end until neither is left: an element ending in either cannot be opened on Windows.
    // Most elements begin and end with a plain character and are left as they are.
    auto plain = [](char c) { return static_cast<unsigned char>(c) < 0x80 && c != ' ' && !(c >= '\t' && c <= '\r'); };
    if (e.empty() || !plain(e.front()) || !plain(e.back()) || e.back() == '.') e = trimEnd(trimWhite(e));
    if (!e.empty()) {
      size_t dot = e.rfind('.');
      if (isReserved(std::string_view(e).substr(0, dot))) e.insert(0, "_");
      elements.push_back(std::move(e));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (elements.empty()) elements.emplace_back("file");
  // Folders fit the file system's 255 bytes; the file name leaves room for twins and ".partial".
  for (size_t i = 0; i < elements.size(); ++i) {
    std::string& e = elements[i];
    if (i + 1 == elements.size()) {
      e = fitName(std::move(e), "file");
    } else if (e.size() > 255) {
      e = trimEnd(std::string(cutUtf8(e, 255)));
      if (e.empty()) e = "folder";
    }
  }
  return elements;
}

}  // namespace

fs::path cleanRel(std::string_view rel) {
  fs::path out;
  for (const auto& e : relElements(rel)) out /= fromUtf8(e);
  return out;
}

std::string cleanRelText(std::string_view rel) {
  std::string out;
  for (const auto& e : relElements(rel)) {
    if (!out.empty()) out += '/';
    out += e;
  }
  return out;
}

std::string senderFolderName(std::string_view from) {
  for (std::string_view kind : {"Mac", "Windows PC", "Chromebook", "Linux computer"})
    if (from == kind) return "From " + std::string(kind);
  return "From other computer";
}

fs::path fromFolder(App& app, std::string_view from) {
  return app.places.get()->root / fromUtf8(senderFolderName(from));
}

std::string twinName(const std::string& name, int n) { return twinText(name, n); }

fs::path twinPath(const fs::path& path, int n) { return fromUtf8(twinText(toUtf8(path), n)); }

bool reservedName(App& app, const fs::path& path) {
  for (const auto& [id, up] : app.state.uploads)
    if (up.final == path) return true;
  return false;
}

fs::path uniquePath(App& app, const fs::path& folder, const std::string& name) {
  // Names reserved by uploads still arriving count as taken, or two phones sending IMG_0001.JPG
  // at once would both be given the same final name.
  auto taken = [&](const fs::path& p) { return entryExists(p) || reservedName(app, p); };
  fs::path candidate = folder / fromUtf8(name);
  for (int n = 2; taken(candidate); ++n) candidate = folder / fromUtf8(twinName(name, n));
  return candidate;
}

fs::path freeOnDisk(const fs::path& folder, const std::string& name, int& n) {
  auto at = [&](int k) { return folder / fromUtf8(k < 2 ? name : twinName(name, k)); };
  fs::path candidate = at(n);
  while (entryExists(candidate)) candidate = at(++n);
  return candidate;
}

fs::path uniqueFree(const fs::path& path) {
  for (int n = 2;; ++n) {
    fs::path p = twinPath(path, n);
    if (!entryExists(p)) return p;
  }
}

bool sameFileHere(const fs::path& path, int64_t size) {
  if (fileOfSize(path, size)) return true;
  for (int n = 2; n <= 19; ++n) {
    fs::path twin = twinPath(path, n);
    if (!entryExists(twin)) return false;
    if (fileOfSize(twin, size)) return true;
  }
  return false;
}
