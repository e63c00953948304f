#include <fcntl.h>
#include <sys/stat.h>
#ifdef __linux__
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#endif
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

#include "common/file.h"

namespace {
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

Error sysError(int err = errno) { return Error{std::strerror(err), kindOf(err)}; }

#ifdef __linux__
// Whether the file system holding fd keeps a journal that commits names only after flushing the
// drive's cache, so that data written before a rename is on the drive once the name is. XFS
// always journals; ext4 (whose magic ext2 and ext3 share) only when made with a journal, which its
// sysfs folder tells. Anything unsure answers no. Kept per device, as asking takes a few reads.
bool journalOrdersNames(int fd) {
  constexpr unsigned long kExtMagic = 0xEF53;
  constexpr unsigned long kXfsMagic = 0x58465342;
  struct statfs sf{};
  struct stat st{};
  if (::fstatfs(fd, &sf) != 0 || ::fstat(fd, &st) != 0) return false;
  auto type = static_cast<unsigned long>(sf.f_type);
  if (type == kXfsMagic) return true;
  if (type != kExtMagic) return false;

  static std::mutex mu;
  static std::map<dev_t, bool> known;  // guarded by mu
  std::lock_guard lock(mu);
  if (auto it = known.find(st.st_dev); it != known.end()) return it->second;
  bool journaled = false;
  std::error_code ec;
  auto dev = std::filesystem::read_symlink(
      "/sys/dev/block/" + std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev)), ec);
  if (!ec && !dev.filename().empty()) {
    std::ifstream in("/sys/fs/ext4/" + dev.filename().string() + "/journal_task");
    std::string task;
    // A journal's task id, else "<none>".
    journaled = static_cast<bool>(in >> task) && !task.empty() && task != "<none>";
  }
  known[st.st_dev] = journaled;
  return journaled;
}
#endif
}  // namespace

Result<std::unique_ptr<File>> File::open(const std::filesystem::path& path, Mode mode, std::filesystem::perms perms) {
  int flags = O_RDONLY;
  switch (mode) {
    case Mode::Read: break;
    case Mode::ReadWriteTruncate: flags = O_RDWR | O_CREAT | O_TRUNC; break;
    case Mode::CreateNew: flags = O_RDWR | O_CREAT | O_EXCL; break;
    case Mode::Append: flags = O_WRONLY | O_CREAT | O_APPEND; break;
  }
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(perms) & 07777);
  if (fd < 0) {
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
    ssize_t w = ::pwrite(fd_, data, n, offset);
    if (w >= 0) return static_cast<size_t>(w);
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

Result<size_t> File::pread(void* data, size_t n, int64_t offset) {
  for (;;) {
    ssize_t r = ::pread(fd_, data, n, offset);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

Result<void> File::append(std::string_view data) {
  while (!data.empty()) {
    ssize_t w = ::write(fd_, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(sysError());
    if (w == 0) return std::unexpected(Error{"short write"});
    data.remove_prefix(static_cast<size_t>(w));
  }
  return {};
}

Result<void> File::setLength(int64_t size) {
#ifdef __linux__
  // Claim the space now so a full drive shows up at start, not halfway through. Not through
  // posix_fallocate: where the file system cannot preallocate it writes every block by hand.
  // Only a file system that cannot preallocate at all falls back to a file with holes.
  if (size > 0) {
    struct stat before{};
    if (::fstat(fd_, &before) != 0) return std::unexpected(sysError());
    int rc;
    do rc = ::fallocate(fd_, 0, 0, size);
    while (rc != 0 && errno == EINTR);
    if (rc == 0) return {};
    int err = errno;
    if (err != EOPNOTSUPP && err != ENOSYS) {
      // Some file systems keep what they claimed before they ran out; give it back.
      (void)::ftruncate(fd_, before.st_size);
      return std::unexpected(sysError(err));
    }
  }
#endif
  if (::ftruncate(fd_, size) != 0) return std::unexpected(sysError());
  return {};
}

void File::startWriteback(int64_t offset, int64_t n) {
#ifdef __linux__
  if (n > 0) (void)::sync_file_range(fd_, offset, n, SYNC_FILE_RANGE_WRITE);
#else
  (void)offset;
  (void)n;
#endif
}

Result<void> File::sync() {
  for (;;) {
    if (::fsync(fd_) == 0) return {};
    if (errno != EINTR) return std::unexpected(sysError());
  }
}

Result<void> File::syncForRename() {
#ifdef __linux__
  if (journalOrdersNames(fd_)) {
    // The folder's flush after the rename commits the journal, which flushes the drive's cache
    // first, so data already written reaches the drive no later than the name does. Waiting here
    // also reports any error met writing this file, as a sync would.
    int rc;
    do rc = ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(sysError());
    return {};
  }
#endif
  return sync();
}

Result<void> File::setTimesMs(int64_t ms) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(ms / 1000);
  ts[0].tv_nsec = static_cast<long>(ms % 1000) * 1000000;
  if (ts[0].tv_nsec < 0) {
    ts[0].tv_sec -= 1;
    ts[0].tv_nsec += 1000000000;
  }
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
  fd_ = -1;
  if (rc != 0) return std::unexpected(sysError());
  return {};
}
