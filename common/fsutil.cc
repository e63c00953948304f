/*
 * Holds portable file-system helpers built on File and std::filesystem. They convert paths to and
 * from UTF-8 text, read a whole file, create folders, and write a file under a ".new" name beside
 * it before renaming it over the final name.
 */
#include "common/fsutil.h"

#include <random>

#include "common/file.h"

fs::path fromUtf8(std::string_view s) {
  // Reinterpreting the bytes as char8_t makes the path read them as UTF-8, whatever the system's
  // narrow encoding.
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUtf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::optional<std::string> readFileText(const fs::path& p) {
  auto f = File::open(p, File::Mode::Read);
  if (!f) return std::nullopt;
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    // Each read starts where the collected text ends, so the string's length is the offset; a zero
    // count means end of file.
    auto n = (*f)->pread(buf, sizeof buf, static_cast<int64_t>(out.size()));
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

Result<void> makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // An existing folder is not an error; any failure that leaves no folder at p is.
  if (ec && !fs::is_directory(p)) return fail(ec.message());
  return {};
}

Result<void> writeFileAtomic(const fs::path& p, std::string_view data, fs::perms perms) {
  fs::path tmp = p;
  tmp += ".new";
  std::error_code ec;
  // Made new with its final access rights, so no other user can open it at any moment.
  fs::remove(tmp, ec);
  auto f = File::open(tmp, File::Mode::CreateNew, perms);
  if (!f) return fail("cannot write " + toUtf8(tmp) + ": " + f.error().text, f.error().kind);
  auto w = (*f)->pwriteAll(data.data(), data.size(), 0);
  // close runs even after a failed write, so the file is always released; the write error takes
  // precedence in the report.
  auto c = (*f)->close();
  if (!w || !c) {
    fs::remove(tmp, ec);
    Error e = !w ? w.error() : c.error();
    return fail("cannot write " + toUtf8(tmp) + ": " + e.text, e.kind);
  }
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return fail(ec.message());
  }
  return {};
}

std::string trimSpace(std::string_view s) {
  auto isSpace = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  size_t a = 0, b = s.size();
  while (a < b && isSpace(s[a])) ++a;
  while (b > a && isSpace(s[b - 1])) --b;
  return std::string(s.substr(a, b - a));
}
