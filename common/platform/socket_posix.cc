/*
 * Socket helpers for POSIX, passing socket creation and accept to the sys layer, which marks them
 * close-on-exec.
 */
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/platform/socket.h"
#include "common/platform/syscalls.h"

namespace platform {

void keepFromChildren(NativeSocket socket) {
  int fd = static_cast<int>(socket);
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
}

std::expected<NativeSocket, int> newStreamSocket(int family) {
  int fd = sys::newStreamSocket(family);
  if (fd < 0) return std::unexpected(errno);
  return static_cast<NativeSocket>(fd);
}

std::expected<NativeSocket, int> acceptConnection(NativeSocket listener) {
  int fd = sys::accept(static_cast<int>(listener));
  if (fd < 0) return std::unexpected(errno);
  return static_cast<NativeSocket>(fd);
}

// Shutting down the listener makes a blocked accept in another thread return with an error.
void stopAccepting(NativeSocket listener) { ::shutdown(static_cast<int>(listener), SHUT_RDWR); }

bool reuseAddressForListeners() { return true; }

void setKeepAliveTimes(NativeSocket socket, int seconds) { sys::setKeepAliveTimes(static_cast<int>(socket), seconds); }

void raiseOpenFileLimit() {
  rlimit r{};
  // Changes the limit only when the soft limit is below the hard limit.
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

}  // namespace platform
