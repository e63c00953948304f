#include "common/fsutil.h"

#include <random>

#include "common/file.h"

#ifdef _WIN32
#include "common/platform/win32.h"
#else
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#endif

#ifdef _WIN32
namespace {
// FILETIME counts 100-nanosecond steps from 1601; Unix time counts from 1970.
constexpr int64_t kFileTimeUnixEpoch = 116444736000000000LL;

int64_t fileTimeTicks(const FILETIME& t) {
  return static_cast<int64_t>((static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

FILETIME fileTimeFromUnixMs(int64_t ms) {
  uint64_t ticks = static_cast<uint64_t>(ms * 10000 + kFileTimeUnixEpoch);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  return t;
}
}  // namespace
#endif

fs::path fromUtf8(std::string_view s) {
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
    auto n = (*f)->pread(buf, sizeof buf, static_cast<int64_t>(out.size()));
    if (!n) return std::nullopt;
    if (*n == 0) return out;
    out.append(buf, *n);
  }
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
  std::error_code ec;
  // Made new with its final access rights, so no other user can open it at any moment.
  fs::remove(tmp, ec);
  auto f = File::open(tmp, File::Mode::CreateNew, perms);
  if (!f) return fail("cannot write " + toUtf8(tmp) + ": " + f.error().text, f.error().kind);
  auto w = (*f)->pwriteAll(data.data(), data.size(), 0);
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

Result<void> writePrivateFileAtomic(const fs::path& p, std::string_view data) {
#ifdef _WIN32
  // The settings folder lies in the person's own profile, which only they can read.
  return writeFileAtomic(p, data, fs::perms::owner_read | fs::perms::owner_write);
#else
  fs::path tmp = p;
  tmp += ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + toUtf8(tmp));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += size_t(n);
  }
  bool ok = done == data.size() && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, p, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return fail("cannot write " + toUtf8(p));
  }
  return {};
#endif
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
  WIN32_FILE_ATTRIBUTE_DATA a{};
  if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &a)) return std::nullopt;
  int64_t ticks = fileTimeTicks(a.ftLastWriteTime) - kFileTimeUnixEpoch;
  // Whole seconds, rounded down as the Unix stat does for times before 1970 too.
  return ticks >= 0 ? ticks / 10000000 : -((-ticks + 9999999) / 10000000);
#else
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  return static_cast<int64_t>(st.st_mtime);
#endif
}

Result<void> syncFolder(const fs::path& dir) {
#ifdef _WIN32
  (void)dir;
  return {};
#else
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
#endif
}

bool setFileTimesMs(const fs::path& p, int64_t ms) {
#ifdef _WIN32
  if (ms < -kFileTimeUnixEpoch / 10000 || ms > (INT64_MAX - kFileTimeUnixEpoch) / 10000) return false;
  // Backup semantics lets the same call open folders as well as files.
  win::Handle h(CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                            nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return false;
  FILETIME t = fileTimeFromUnixMs(ms);
  return SetFileTime(h.get(), nullptr, &t, &t) != 0;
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
  // Without MOVEFILE_REPLACE_EXISTING the move fails when the name is taken, in one step; write
  // through returns only once the new name is on the drive (what a folder sync does elsewhere).
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_WRITE_THROUGH)) return {};
  DWORD err = GetLastError();
  if (err == ERROR_ALREADY_EXISTS || err == ERROR_FILE_EXISTS) {
    if (exists) *exists = true;
    return fail("rename " + toUtf8(from) + " " + toUtf8(to) + ": file exists");
  }
  return fail("rename " + toUtf8(from) + " " + toUtf8(to) + ": " + win::errorText(err));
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
