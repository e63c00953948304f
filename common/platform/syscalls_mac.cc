// macOS's own calls. It has no flag to make a socket or pipe close-on-exec as it is made, so they
// are marked right after; its spawn closes every descriptor it is not told to keep
// (POSIX_SPAWN_CLOEXEC_DEFAULT), so a child started in between keeps none of them. fsync leaves
// data in the drive's cache; F_FULLFSYNC empties it.
#include <fcntl.h>
#include <mach-o/dyld.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/platform/cloexec_posix.h"
#include "common/platform/paths.h"
#include "common/platform/syscalls.h"

namespace platform {

std::optional<std::filesystem::path> executablePath() {
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (size == 0 || _NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(buf.find('\0') == std::string::npos ? buf.size() : buf.find('\0'));
  std::error_code ec;
  auto real = std::filesystem::canonical(buf, ec);
  return ec ? std::filesystem::path(buf) : real;
}

namespace sys {

using detail::keptFromChildren;

int makePipe(int fds[2]) { return detail::makePipeKept(fds); }

int newStreamSocket(int family) {
  int fd = keptFromChildren(::socket(family, SOCK_STREAM, 0));
  // A peer gone away is an error of the write, never a signal.
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
}

int accept(int listener) {
  int fd;
  do fd = ::accept(listener, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  fd = keptFromChildren(fd);
  if (fd >= 0) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
  }
  return fd;
}

void setKeepAliveTimes(int fd, int seconds) {
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
}

bool spawnClosesOthers(posix_spawn_file_actions_t* actions, short* flags) {
  // Only what the actions name reaches the child: standard input and output always are; the
  // error stream is kept as it is unless the actions already replaced it.
  if (posix_spawn_file_actions_addinherit_np(actions, 2) != 0) return false;
  *flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  return true;
}

void closeFrom(int from, int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

int renameNoReplace(const char* from, const char* to) { return ::renamex_np(from, to, RENAME_EXCL); }

timespec modifiedTime(const struct stat& st) { return st.st_mtimespec; }

int claimSpace(int fd, int64_t size) {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return errno;
  if (size > st.st_size) {
    // The rest, from the file's physical end; all of it or nothing.
    fstore_t store{};
    store.fst_flags = F_ALLOCATEALL;
    store.fst_posmode = F_PEOFPOSMODE;
    store.fst_offset = 0;
    store.fst_length = static_cast<off_t>(size - st.st_size);
    if (::fcntl(fd, F_PREALLOCATE, &store) != 0) return errno == EINVAL ? EOPNOTSUPP : errno;
  }
  return ::ftruncate(fd, static_cast<off_t>(size)) == 0 ? 0 : errno;
}

void startWriteback(int, int64_t, int64_t) {}

int syncData(int fd) {
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
  // File systems that cannot (network shares, some external drives): the ordinary sync.
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

int syncForRename(int fd) { return syncData(fd); }

}  // namespace sys
}  // namespace platform
