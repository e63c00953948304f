// Child processes on POSIX systems. Every pipe is made close-on-exec, and a child closes every
// descriptor above its three standard streams before its program runs, so it holds nothing of
// ours (a listening socket, an upload's file) whatever flags they were opened with, and also
// none made by another thread just then and not yet marked close-on-exec: the system's spawn
// closes them where it can (syscalls.h), else the child is forked and closes them itself.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>

#include "common/fsutil.h"
#include "common/platform/child.h"
#include "common/platform/process.h"
#include "common/platform/syscalls.h"

extern char** environ;

namespace platform {

namespace {

Error sysError(std::string what, int err) {
  ErrorKind kind = ErrorKind::Other;
  if (err == ENOENT) kind = ErrorKind::NotFound;
  else if (err == EACCES || err == EPERM) kind = ErrorKind::Refused;
  else if (err == EPIPE) kind = ErrorKind::Closed;
  return Error{what + ": " + std::strerror(err), kind};
}

// What a child is given, made ready before it is started.
struct Prepared {
  std::string path;
  std::vector<std::string> args, envs;
  std::vector<char*> argv, envp;
};

Result<Prepared> prepare(const Child::Options& o) {
  if (o.argv.empty()) return fail("no program", ErrorKind::Invalid);
  Prepared p;
  p.path = o.argv[0];
  if (p.path.find('/') == std::string::npos) {
    auto found = findOnPath(p.path);
    if (!found) return fail("exec: \"" + o.argv[0] + "\": executable file not found in $PATH", ErrorKind::NotFound);
    p.path = found->string();
  }
  p.args = o.argv;
  for (char** e = environ; *e; ++e) {
    std::string_view kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : o.env)
      if (kv.starts_with(k + "=")) replaced = true;
    if (!replaced) p.envs.emplace_back(kv);
  }
  for (const auto& [k, v] : o.env) p.envs.push_back(k + "=" + v);
  for (auto& s : p.args) p.argv.push_back(s.data());
  p.argv.push_back(nullptr);
  for (auto& s : p.envs) p.envp.push_back(s.data());
  p.envp.push_back(nullptr);
  return p;
}

struct Pipe {
  int r = -1, w = -1;
  ~Pipe() { closeBoth(); }
  void closeBoth() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
    r = w = -1;
  }
};

Result<void> makePipe(Pipe& p) {
  int fds[2];
  if (sys::makePipe(fds) != 0) return std::unexpected(sysError("pipe", errno));
  p.r = fds[0];
  p.w = fds[1];
  return {};
}

// Writes all of data to fd. A reader that has gone away is an error of kind Closed, never a
// SIGPIPE: the signal is held back for this thread while writing and a pending one discarded.
Result<void> writeFd(int fd, std::string_view data) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  Result<void> result;
  size_t off = 0;
  while (off < data.size()) {
    ssize_t w = ::write(fd, data.data() + off, data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      int err = errno;
      if (err == EPIPE) {
        timespec zero{};
        while (sigtimedwait(&pipeSet, nullptr, &zero) > 0) {
        }
      }
      result = std::unexpected(sysError("write", err));
      break;
    }
    off += static_cast<size_t>(w);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return result;
}

int exitCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

class PosixChild : public Child {
 public:
  PosixChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  ~PosixChild() override {
    closeInput();
    if (out_ >= 0) ::close(out_);
    std::lock_guard lock(mu_);
    if (!status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
    }
  }

  Result<void> writeLine(std::string_view line) override { return writeAll(std::string(line) + "\n"); }

  Result<void> writeAll(std::string_view data) override {
    std::lock_guard lock(inMu_);
    if (in_ < 0) return fail("input closed", ErrorKind::Closed);
    return writeFd(in_, data);
  }

  Result<std::string> readLine(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(outMu_);
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto line = takeLine(buf_, eof_)) return std::move(*line);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("no line within " + std::to_string(timeout.count()) + " ms", ErrorKind::TimedOut);
      pollfd p{out_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, INT_MAX)));
      if (rc < 0 && errno != EINTR) return std::unexpected(sysError("poll", errno));
      if (rc > 0) {
        auto r = fill();
        if (!r) return std::unexpected(r.error());
      }
    }
  }

  Result<std::string> readAll() override {
    std::lock_guard lock(outMu_);
    while (!eof_) {
      auto r = fill();
      if (!r) return std::unexpected(r.error());
    }
    return std::exchange(buf_, std::string());
  }

  void closeInput() override {
    std::lock_guard lock(inMu_);
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }

  void kill() override {
    std::lock_guard lock(mu_);
    if (!status_) ::kill(pid_, SIGKILL);  // never a pid already reaped and perhaps reused
  }

  int wait() override {
    // Waits without reaping, so that kill() can never hit a reused pid; reaps under the lock.
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    std::lock_guard lock(mu_);
    if (!status_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      status_ = exitCode(st);
    }
    return *status_;
  }

  std::optional<int> tryWait() override {
    std::lock_guard lock(mu_);
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) status_ = exitCode(st);
    }
    return status_;
  }

  int pid() const override { return static_cast<int>(pid_); }

 private:
  // Reads what is there (blocking when nothing is) into buf_.
  Result<void> fill() {
    if (out_ < 0) {
      eof_ = true;
      return {};
    }
    char chunk[4096];
    for (;;) {
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected(sysError("read", errno));
      if (n == 0) eof_ = true;
      buf_.append(chunk, static_cast<size_t>(n));
      return {};
    }
  }

  const pid_t pid_;
  std::mutex inMu_, outMu_, mu_;
  int in_;                     // guarded by inMu_
  int out_;                    // read under outMu_
  std::string buf_;            // guarded by outMu_
  bool eof_ = false;           // guarded by outMu_
  std::optional<int> status_;  // guarded by mu_
};

// Starts the program as posix_spawn would, for systems whose spawn cannot close the descriptors
// above the standard three: forked, the child sets its streams and signals, closes the rest and
// runs the program; an exec error comes back through a close-on-exec pipe. Between fork and exec
// only async-signal-safe calls. The child's error number, or 0 with pid set.
int forkExec(const Prepared& p, pid_t& pid, int in, int out, bool quiet) {
  Pipe report;
  int fds[2];
  if (sys::makePipe(fds) != 0) return errno;
  report.r = fds[0];
  report.w = fds[1];
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int inFd = in >= 0 ? in : ::open("/dev/null", O_RDONLY);
    int outFd = out >= 0 ? out : ::open("/dev/null", O_WRONLY);
    if (inFd >= 0 && inFd != 0) ::dup2(inFd, 0);
    if (outFd >= 0 && outFd != 1) ::dup2(outFd, 1);
    if (quiet) {
      int nul = ::open("/dev/null", O_WRONLY);
      if (nul >= 0 && nul != 2) ::dup2(nul, 2);
    }
    sys::closeFrom(3, report.w);
    ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
    int err = errno;
    (void)!::write(report.w, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report.w);
  report.w = -1;
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.r, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) {
    int st = 0;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  pid = child;
  return 0;
}

}  // namespace

Result<std::unique_ptr<Child>> Child::start(const Options& o) {
  auto p = prepare(o);
  if (!p) return std::unexpected(p.error());
  Pipe in, out;
  if (o.pipeIn)
    if (auto r = makePipe(in); !r) return std::unexpected(r.error());
  if (o.pipeOut)
    if (auto r = makePipe(out); !r) return std::unexpected(r.error());

  // The streams first: what closes the others runs after them.
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (o.pipeIn) posix_spawn_file_actions_adddup2(&fa, in.r, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (o.pipeOut) posix_spawn_file_actions_adddup2(&fa, out.w, 1);
  else posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  if (o.quietErr) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  bool closesOthers = sys::spawnClosesOthers(&fa, &flags);
  pid_t pid = 0;
  int rc = 0;
  if (!closesOthers) {
    posix_spawn_file_actions_destroy(&fa);
    rc = forkExec(*p, pid, o.pipeIn ? in.r : -1, o.pipeOut ? out.w : -1, o.quietErr);
  } else {
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    sigset_t dfl;
    sigemptyset(&dfl);
    sigaddset(&dfl, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr, &dfl);
    posix_spawnattr_setflags(&attr, flags);
    rc = posix_spawn(&pid, p->path.c_str(), &fa, &attr, p->argv.data(), p->envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  }
  if (rc != 0) return std::unexpected(sysError("exec: \"" + o.argv[0] + "\"", rc));
  // Our copies of the child's ends go, so the child's end of output is seen as the pipe's end.
  int inW = in.w, outR = out.r;
  in.w = -1;
  out.r = -1;
  return std::unique_ptr<Child>(new PosixChild(pid, inW, outR));
}

Result<void> Child::startDetached(const Options& o, bool tiedToLife) {
  auto p = prepare(o);
  if (!p) return std::unexpected(p.error());
  Pipe tie, report;
  if (tiedToLife)
    if (auto r = makePipe(tie); !r) return std::unexpected(r.error());
  // The grandchild writes its exec error here; a pipe that closes empty means exec worked.
  if (auto r = makePipe(report); !r) return std::unexpected(r.error());
  bool quiet = o.quietErr;

  // Started through a short-lived intermediate child, so the program is adopted by the system
  // and nothing of ours has to wait for it. Between fork and exec only async-signal-safe calls.
  pid_t mid = ::fork();
  if (mid < 0) return std::unexpected(sysError("fork", errno));
  if (mid == 0) {
    pid_t grand = ::fork();
    if (grand != 0) ::_exit(grand < 0 ? 1 : 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    int inFd = tiedToLife ? tie.r : ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (inFd >= 0 && inFd != 0) ::dup2(inFd, 0);
    if (quiet) {
      int nul = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (nul >= 0) {
        ::dup2(nul, 1);
        ::dup2(nul, 2);
      }
    }
    sys::closeFrom(3, report.w);
    ::execve(p->path.c_str(), p->argv.data(), p->envp.data());
    int err = errno;
    (void)!::write(report.w, &err, sizeof err);
    ::_exit(127);
  }
  ::close(report.w);
  report.w = -1;
  int st = 0;
  while (::waitpid(mid, &st, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(report.r, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  if (n == static_cast<ssize_t>(sizeof err)) return std::unexpected(sysError("exec: \"" + o.argv[0] + "\"", err));
  if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) return fail("exec: \"" + o.argv[0] + "\": fork failed");
  if (tiedToLife) tie.w = -1;  // left open on purpose until this process ends
  return {};
}

}  // namespace platform
