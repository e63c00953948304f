// The system around the sender on Linux: staying awake during a send (a logind sleep inhibitor,
// held by a child for as long as the returned value lives and never longer than this process,
// whose pipe the child reads) and the window in a browser.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MacSender/photo_library.h"
#include "common/platform/desktop.h"
#include "common/platform/process.h"

extern char** environ;

namespace mac {

std::shared_ptr<void> stayAwake(const std::string& reason) {
  auto exe = platform::findOnPath("systemd-inhibit");
  if (!exe) return nullptr;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  std::string why = "--why=" + reason;
  std::string path = exe->string();
  const char* argv[] = {path.c_str(), "--what=sleep:idle", "--who=Pelorin for Mac", why.c_str(), "--mode=block", "cat",
                        nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, path.c_str(), &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[0]);
  if (rc != 0) {
    ::close(fds[1]);
    return nullptr;
  }
  struct Inhibitor {
    pid_t pid;
    int in;
    ~Inhibitor() {
      ::close(in);
      ::kill(pid, SIGTERM);
      int status;
      ::waitpid(pid, &status, 0);
    }
  };
  return std::shared_ptr<Inhibitor>(new Inhibitor{pid, fds[1]});
}

Result<void> openWindow(const std::string& url) { return platform::openURL(url); }

}  // namespace mac
