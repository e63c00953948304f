// Linux's own calls: descriptors close-on-exec as they are made, renameat2's no-replace flag,
// fallocate, sync_file_range, and what the journal of ext4 and XFS promises about names.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "common/platform/paths.h"
#include "common/platform/syscalls.h"

namespace platform {

std::optional<std::filesystem::path> executablePath() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  return std::filesystem::path(std::string(buf, static_cast<size_t>(n)));
}

namespace sys {

namespace {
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
}  // namespace

int makePipe(int fds[2]) { return ::pipe2(fds, O_CLOEXEC); }

int newStreamSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0); }

int accept(int listener) { return ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); }

void setKeepAliveTimes(int fd, int seconds) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool spawnClosesOthers(posix_spawn_file_actions_t* actions, short* flags) {
  (void)flags;
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  return posix_spawn_file_actions_addclosefrom_np(actions, 3) == 0;
#else
  (void)actions;
  return false;
#endif
}

void closeFrom(int from, int keep) {
#ifdef SYS_close_range
  bool done = true;
  if (keep >= from) {
    if (keep > from && ::syscall(SYS_close_range, from, keep - 1, 0) != 0) done = false;
    if (done && ::syscall(SYS_close_range, keep + 1, ~0U, 0) != 0) done = false;
  } else if (::syscall(SYS_close_range, from, ~0U, 0) != 0) {
    done = false;
  }
  if (done) return;
#endif
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

int renameNoReplace(const char* from, const char* to) {
  return ::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

timespec modifiedTime(const struct stat& st) { return st.st_mtim; }

int claimSpace(int fd, int64_t size) {
  // Not through posix_fallocate: where the file system cannot preallocate it writes every block
  // by hand.
  int rc;
  do rc = ::fallocate(fd, 0, 0, size);
  while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

void startWriteback(int fd, int64_t offset, int64_t n) {
  if (n > 0) (void)::sync_file_range(fd, offset, n, SYNC_FILE_RANGE_WRITE);
}

int syncData(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

int syncForRename(int fd) {
  if (!journalOrdersNames(fd)) return syncData(fd);
  // The folder's flush after the rename commits the journal, which flushes the drive's cache
  // first, so data already written reaches the drive no later than the name does. Waiting here
  // also reports any error met writing this file, as a sync would.
  int rc;
  do rc = ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
  while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace sys
}  // namespace platform
