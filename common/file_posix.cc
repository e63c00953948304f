/*
 * Implements File on POSIX over a single descriptor. open maps each Mode to open flags and wraps
 * the resulting descriptor. Most other methods make one system call on fd_, or loop over it, and
 * turn a failure into an Error through sysError, which keeps the strerror text and maps errno to
 * an ErrorKind. Positioned reads and writes use pread and pwrite, which never move a shared file
 * offset, so threads can use one File at distinct offsets. close sets fd_ to -1, so a later close
 * or the destructor does nothing more.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "common/file.h"
#include "common/platform/syscalls.h"

namespace {
// Gives a kind to the errors a caller may act on. For example, a full disk and an exhausted quota
// both become NoSpace, and a read-only file system counts as Refused, like a denied access.
ErrorKind kindOf(int err) {
  switch (err) {
    case ENOSPC:
    case EDQUOT: return ErrorKind::NoSpace;
    case ENOENT:
    case ENOTDIR: return ErrorKind::NotFound;
    case EEXIST: return ErrorKind::Exists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::Refused;
    case EFBIG: return ErrorKind::TooBig;
    default: return ErrorKind::Other;
  }
}

// Defaults to the current errno, so it must run before anything else can change errno; setLength
// passes a saved code instead.
Error sysError(int err = errno) { return Error{std::strerror(err), kindOf(err)}; }

}  // namespace

Result<std::unique_ptr<File>> File::open(const std::filesystem::path& path, Mode mode, std::filesystem::perms perms) {
  int flags = O_RDONLY;
  switch (mode) {
    case Mode::Read: break;
    case Mode::ReadWriteTruncate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::CreateNew: flags = O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::Append: flags = O_WRONLY | O_CREAT | O_APPEND; break;
  }
  // O_CLOEXEC keeps the descriptor out of child programs. perms is masked to permission and
  // special bits, and the process umask still narrows it for a file this call creates.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perms) & 07777);
  if (fd < 0) {
    // errno is saved before the message is built, because string operations may change it.
    int err = errno;
    return std::unexpected(Error{"open " + path.string() + ": " + std::strerror(err), kindOf(err)});
  }
  std::unique_ptr<File> f(new File());
  f->fd_ = fd;
  return f;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

bool File::isOpen() const { return fd_ >= 0; }

Result<size_t> File::pwrite(const void* data, size_t n, int64_t offset) {
  for (;;) {
    // This may write fewer than n bytes, and pwriteAll loops over the rest. A call interrupted by
    // a signal (EINTR) is retried, not reported.
    ssize_t w = ::pwrite(fd_, data, n, offset);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

Result<size_t> File::pread(void* data, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_, data, n, offset);
    // A count of zero means end of file; readFileText stops on it.
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

Result<void> File::append(std::string_view data) {
  while (!data.empty()) {
    // Each write on an O_APPEND descriptor lands at the current end of the file.
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(sysError());
    // Without this check, a zero-byte write would make the loop spin forever.
    if (w == 0) return std::unexpected(Error{"short write"});
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<void> File::setLength(int64_t size) {
  // Claim the space now so a full drive shows up at start, not halfway through. Only a file
  // system (or a system) that cannot claim it without writing falls back to a file with holes.
  if (size > 0) {
    // The length before the claim is kept so a failed claim can be rolled back to it.
    struct stat before{};
    if (::fstat(fd_, &before) != 0) return std::unexpected(sysError());
    int err = platform::sys::claimSpace(fd_, size);
    if (err == 0) return {};
    // Only "not supported" falls through to a plain ftruncate; any other failure is reported. For
    // example, a 4 MiB claim on a 1 MiB drive ends here with NoSpace and the size back at 0.
    if (err != EOPNOTSUPP && err != ENOTSUP && err != ENOSYS) {
      // Some file systems keep what they claimed before they ran out; give it back.
      (void)::ftruncate(fd_, before.st_size);
      return std::unexpected(sysError(err));
    }
  }
  // A size of zero or less skips the claim and reaches this line directly, setting the length
  // without reserving blocks.
  if (::ftruncate(fd_, size) != 0) return std::unexpected(sysError());
  return {};
}

void File::startWriteback(int64_t offset, int64_t n) { platform::sys::startWriteback(fd_, offset, n); }

Result<void> File::sync() {
  if (platform::sys::syncData(fd_) != 0) return std::unexpected(sysError());
  return {};
}

Result<void> File::syncForRename() {
  if (platform::sys::syncForRename(fd_) != 0) return std::unexpected(sysError());
  return {};
}

Result<void> File::setTimesMs(int64_t ms) {
  struct timespec ts[2];
  // Splits milliseconds into seconds and non-negative nanoseconds. For -1500 ms, division gives -1
  // s and -500000000 ns, and the adjustment below turns that into -2 s and 500000000 ns.
  ts[0].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec -= 1;
    ts[0].tv_nsec += 1000000000;
  }
  // Access time and modification time get the same value.
  ts[1] = ts[0];
  if (::futimens(fd_, ts) != 0) return std::unexpected(sysError());
  return {};
}

Result<int64_t> File::size() {
  struct stat st{};
  if (::fstat(fd_, &st) != 0) return std::unexpected(sysError());
  return static_cast<int64_t>(st.st_size);
}

Result<void> File::close() {
  if (fd_ < 0) return {};
  int rc = ::close(fd_);
  // fd_ is cleared before rc is checked, so the descriptor is never closed a second time, even
  // when close reported an error.
  fd_ = -1;
  if (rc != 0) return std::unexpected(sysError());
  return {};
}
