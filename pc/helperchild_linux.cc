// A long-lived helper child with pipes to its standard input and output (Linux).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "pc/library.h"

extern char** environ;

namespace {

// Owns one spawned child: in_ writes to its standard input, out_ reads its standard output, and
// buf_ keeps the bytes read past the last returned line.
class PipeChild : public platform::Child {
 public:
  PipeChild(pid_t pid, int in, int out) : pid_(pid), in_(in), out_(out) {}
  // Kills, reaps, then closes both pipes, so destroying a PipeChild leaves no unreaped process.
  ~PipeChild() override {
    kill();
    wait();
    closeInput();
    if (out_ >= 0) ::close(out_);
  }

  // Loops over short writes and retries on EINTR; because SIGPIPE is ignored, writing to a child
  // that has gone fails here as Closed instead of ending the process.
  Result<void> writeLine(std::string_view line) override {
    std::string data(line);
    data.push_back('\n');
    size_t off = 0;
    while (off < data.size()) {
      if (in_ < 0) return fail("input closed", ErrorKind::Closed);
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::strerror(errno), ErrorKind::Closed);
      off += static_cast<size_t>(n);
    }
    return {};
  }

  Result<std::string> readLine(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      // Buffered lines come out before end of output is reported, so a helper's last line is not
      // lost; a trailing carriage return is dropped, so OK\r\n reads as OK.
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
      }
      if (eof_) return fail("helper ended", ErrorKind::Closed);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return fail("no answer in time", ErrorKind::TimedOut);
      pollfd p{out_, POLLIN, 0};
      // The deadline is fixed on entry, and the cap keeps the millisecond count inside poll's int;
      // a poll that returns without data loops back to recheck the deadline.
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1'000'000)));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(out_, tmp, sizeof tmp);
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes and a read error both count as end of output.
      if (n <= 0) {
        eof_ = true;
        continue;
      }
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }

  void closeInput() override {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  void kill() override {
    if (!reaped_) ::kill(pid_, SIGKILL);
  }
  int wait() override {
    if (!reaped_) {
      int st = 0;
      while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
      }
      reaped_ = true;
      // A child ended by a signal gets 128 plus the signal number: SIGKILL, signal 9, gives 137.
      code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    }
    return code_;
  }
  std::optional<int> tryWait() override {
    if (reaped_) return code_;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return std::nullopt;
    reaped_ = true;
    code_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return code_;
  }
  int pid() const override { return pid_; }

 private:
  pid_t pid_;
  int in_, out_;
  std::string buf_;
  bool eof_ = false;
  bool reaped_ = false;
  int code_ = -1;
};

}  // namespace

Result<std::unique_ptr<platform::Child>> startPipeChild(const platform::Child::Options& o) {
  // A helper that dies leaves a broken pipe: that is an error to handle, not a reason to end.
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  if (o.argv.empty()) return fail("no program");
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; the dup2 actions below give
  // it fresh standard input and output without the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return fail(std::strerror(errno));
  }
  std::vector<std::string> args = o.argv, envs;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    // A parent variable is dropped when an override uses its key, and the overrides are appended
    // after, so each key appears once.
    for (const auto& [k, v] : o.env) replaced = replaced || kv.starts_with(k + "=");
    if (!replaced) envs.push_back(kv);
  }
  for (const auto& [k, v] : o.env) envs.push_back(k + "=" + v);
  std::vector<char*> a, e;
  for (auto& s : args) a.push_back(s.data());
  a.push_back(nullptr);
  for (auto& s : envs) e.push_back(s.data());
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, dfl;
  sigemptyset(&none);
  sigemptyset(&dfl);
  // The child starts with an empty signal mask and SIGPIPE at its default, undoing the ignore set
  // above.
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  // Looks argv[0] up on PATH; rc is the error number itself, not errno. Standard error is
  // inherited.
  int rc = ::posix_spawnp(&pid, a[0], &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  // The child's ends are already closed here, so the parent keeps only in[1] and out[0], and
  // readLine sees end of output once the child exits.
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail("exec: \"" + o.argv[0] + "\": " + std::strerror(rc));
  }
  return std::unique_ptr<platform::Child>(new PipeChild(pid, in[1], out[0]));
}
