// The POSIX parts of the file-system helpers.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fsutil.h"
#include "common/platform/syscalls.h"

Result<void> writePrivateFileAtomic(const fs::path& p, std::string_view data) {
  fs::path tmp = p;
  tmp += ".new";
  ::unlink(tmp.c_str());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail("cannot write " + toUtf8(tmp));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An error or a zero-byte write ends the loop, and the short count then fails the check below.
    if (n <= 0) break;
    done += size_t(n);
  }
  // fsync before the rename puts the content on the disk before it replaces the old file.
  bool ok = done == data.size() && ::fsync(fd) == 0;
  // The descriptor is closed in every case, and a failed close also counts as failure.
  ok = ::close(fd) == 0 && ok;
  std::error_code ec;
  if (ok) fs::rename(tmp, p, ec);
  if (!ok || ec) {
    fs::remove(tmp, ec);
    return fail("cannot write " + toUtf8(p));
  }
  return {};
}

std::optional<int64_t> fileMtimeUnix(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  // st_mtime holds whole seconds.
  return static_cast<int64_t>(st.st_mtime);
}

std::optional<int64_t> fileMtimeMs(const fs::path& p) {
  struct stat st{};
  if (::stat(p.c_str(), &st) != 0) return std::nullopt;
  timespec t = platform::sys::modifiedTime(st);
  // Whole milliseconds, rounded down also before 1970.
  return static_cast<int64_t>(t.tv_sec) * 1000 + static_cast<int64_t>(t.tv_nsec) / 1000000;
}

Result<void> syncFolder(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(std::strerror(errno));
  int rc;
  // An fsync on the folder's own descriptor makes the names just renamed into it durable; it is
  // retried while a signal interrupts it.
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  // errno is saved because close may overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(std::strerror(err));
  return {};
}

bool setFileTimesMs(const fs::path& p, int64_t ms) {
  struct timespec ts[2];
  // Uses the same rounding as File::setTimesMs: -1 ms becomes -1 s and 999000000 ns.
  ts[0].tv_sec = ms / 1000;
  ts[0].tv_nsec = (ms % 1000) * 1000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec -= 1;
    ts[0].tv_nsec += 1000000000;
  }
  ts[1] = ts[0];
  // A flag of 0 means a symbolic link at p is followed.
  return ::utimensat(AT_FDCWD, p.c_str(), ts, 0) == 0;
}

Result<void> renameNoReplace(const fs::path& from, const fs::path& to, bool* exists) {
  if (exists) *exists = false;
  // Tries the system's rename that refuses to replace first; it takes the name in one step.
  if (platform::sys::renameNoReplace(from.c_str(), to.c_str()) == 0) return {};
  int err = errno;
  if (err == EEXIST) {
    if (exists) *exists = true;
    return fail("rename " + from.string() + " " + to.string() + ": file exists");
  }
  // Only the errors meaning "unsupported" fall through to the link route. Others, such as ENOENT
  // for a missing source, are returned, and exists stays false.
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP && err != EOPNOTSUPP) return fail("rename " + from.string() + " " + to.string() + ": " + std::strerror(err));
  // File systems (or systems) without a rename that refuses to replace: a hard link cannot
  // replace either.
  if (::link(from.c_str(), to.c_str()) != 0) {
    err = errno;
    if (err == EEXIST && exists) *exists = true;
    // Where a hard link cannot be made here (no link support, or a different device), the code
    // checks the name and then does a plain rename.
    if (err != EPERM && err != ENOTSUP && err != EOPNOTSUPP && err != EXDEV) return fail(std::strerror(err));
    struct stat st{};
    // lstat reports any entry at to as taken, including a folder or a dangling symbolic link.
    if (::lstat(to.c_str(), &st) == 0) {
      if (exists) *exists = true;
      return fail("file exists");
    }
    if (::rename(from.c_str(), to.c_str()) != 0) return fail(std::strerror(errno));
    return {};
  }
  ::unlink(from.c_str());
  return {};
}
