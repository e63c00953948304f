// Plain POSIX, for systems this program has no calls of their own for. Descriptors are made and
// then marked close-on-exec; a child started in between does not keep them, because every child
// is started through fork, closes what is above its standard three and only then runs its program.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "common/platform/cloexec_posix.h"
#include "common/platform/paths.h"
#include "common/platform/syscalls.h"

namespace platform {

// POSIX has no way to ask; the callers fall back to the program's own argument.
std::optional<std::filesystem::path> executablePath() { return std::nullopt; }

namespace sys {

using detail::keptFromChildren;

int makePipe(int fds[2]) { return detail::makePipeKept(fds); }

int newStreamSocket(int family) { return keptFromChildren(::socket(family, SOCK_STREAM, 0)); }

int accept(int listener) {
  int fd;
  do fd = ::accept(listener, nullptr, nullptr);
  while (fd < 0 && errno == EINTR);
  return keptFromChildren(fd);
}

void setKeepAliveTimes(int fd, int seconds) {
#if defined(TCP_KEEPIDLE) && defined(TCP_KEEPINTVL)
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &seconds, sizeof seconds);
#else
  (void)fd;
  (void)seconds;
#endif
}

bool spawnClosesOthers(posix_spawn_file_actions_t*, short*) { return false; }

void closeFrom(int from, int keep) {
  long max = ::sysconf(_SC_OPEN_MAX);
  if (max < 0 || max > 65536) max = 65536;
  for (int fd = from; fd < max; ++fd)
    if (fd != keep) ::close(fd);
}

// No rename of POSIX refuses to replace: the caller links the file to its new name (which never
// replaces) and removes the old one.
int renameNoReplace(const char*, const char*) {
  errno = ENOTSUP;
  return -1;
}

timespec modifiedTime(const struct stat& st) { return st.st_mtim; }

int claimSpace(int fd, int64_t size) {
  int err;
  do err = ::posix_fallocate(fd, 0, static_cast<off_t>(size));
  while (err == EINTR);
  return err == EINVAL ? EOPNOTSUPP : err;  // EINVAL: a file system that cannot
}

void startWriteback(int, int64_t, int64_t) {}

int syncData(int fd) {
  int rc;
  do rc = ::fsync(fd);
  while (rc != 0 && errno == EINTR);
  return rc;
}

int syncForRename(int fd) { return syncData(fd); }

}  // namespace sys
}  // namespace platform
