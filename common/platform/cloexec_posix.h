// Close-on-exec after the fact, for systems without the atomic flags: the descriptor is made, then
// marked. Shared by the plain-POSIX and the Mac system calls; every child there closes what is
// above its standard three before its program runs, so nothing made in between reaches it.
#pragma once
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace platform::sys::detail {

// Marks fd close-on-exec; closes it and gives -1 when that fails.
inline int keptFromChildren(int fd) {
  if (fd < 0) return fd;
  int flags = ::fcntl(fd, F_GETFD);
  if (flags < 0 || ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC) != 0) {
    int err = errno;
    ::close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// pipe() with both ends marked close-on-exec; on failure neither end stays open.
inline int makePipeKept(int fds[2]) {
  int made[2];
  if (::pipe(made) != 0) return -1;
  for (int i = 0; i < 2; ++i) {
    if (keptFromChildren(made[i]) < 0) {
      int err = errno;
      ::close(made[1 - i]);
      errno = err;
      return -1;
    }
  }
  fds[0] = made[0];
  fds[1] = made[1];
  return 0;
}

}  // namespace platform::sys::detail
