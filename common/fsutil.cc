#include "common/fsutil.h"

#include <fstream>
#include <random>
#include <sstream>

#ifndef _WIN32
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>
#endif

fs::path fromUtf8(std::string_view s) {
  return fs::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
}

std::string toUtf8(const fs::path& p) {
  auto u = p.u8string();
  return std::string(reinterpret_cast<const char*>(u.data()), u.size());
}

std::optional<std::string> readFileText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return ss.str();
}

Result<void> makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec && !fs::is_directory(p)) return fail(ec.message());
  return {};
}

Result<void> writeFileAtomic(const fs::path& p, std::string_view data, fs::perms perms) {
  fs::path tmp = p;
  tmp += ".new";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return fail("cannot write " + toUtf8(tmp));
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.flush();
    if (!out) return fail("cannot write " + toUtf8(tmp));
  }
  std::error_code ec;
  fs::permissions(tmp, perms, fs::perm_options::replace, ec);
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

std::optional<int64_t> fileMtimeUnix(const fs::path& p) {
#ifdef _WIN32
  std::error_code ec;
  auto t = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  auto sys = std::chrono::clock_cast<std::chrono::system_clock>(t);
  return std::chrono::duration_cast<std::chrono::seconds>(sys.time_since_epoch()).count();
#else
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
#endif
}

bool setFileTimesMs(const fs::path& p, int64_t ms) {
#ifdef _WIN32
  std::error_code ec;
  auto sys = std::chrono::system_clock::time_point(std::chrono::milliseconds(ms));
  fs::last_write_time(p, std::chrono::clock_cast<fs::file_time_type::clock>(sys), ec);
  return !ec;
#else
  struct timespec ts[2];
  ts[0].tv_sec = ms / 1000;
  ts[0].tv_nsec = (ms % 1000) * 1000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec -= 1;
    ts[0].tv_nsec += 1000000000;
  }
  ts[1] = ts[0];
  return ::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
#endif
}

#ifndef _WIN32
#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

Result<void> renameNoReplace(const fs::path& from, const fs::path& to, bool* exists) {
  if (exists) *exists = false;
#ifdef _WIN32
  std::error_code ec;
  if (fs::exists(to, ec)) {
    if (exists) *exists = true;
    return fail("file exists");
  }
  fs::rename(from, to, ec);
  if (ec) return fail(ec.message());
  return {};
#else
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (exists) *exists = true;
    return fail("rename " + from.string() + " " + to.string() + ": file exists");
  }
  if (err != EINVAL && err != ENOSYS) return fail("rename " + from.string() + " " + to.string() + ": " + std::strerror(err));
  // File systems without the no-replace flag: a hard link cannot replace either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST && exists) *exists = true;
    if (err != EPERM && err != ENOTSUP && err != EXDEV) return fail(std::strerror(err));
    struct stat st{};
    if (::lstat(to.c_str(), &st) == 0) {
      if (exists) *exists = true;
      return fail("file exists");
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
    return {};
  }
  ::unlink(from.c_str());
  return {};
#endif
}
