#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "common/fsutil.h"
#include "common/platform/process.h"

extern char** environ;

namespace platform {

namespace {

std::vector<std::string> mergedEnv(const EnvVars& extra) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    bool replaced = false;
    for (const auto& [k, v] : extra)
      if (kv.starts_with(k + "=")) replaced = true;
    if (!replaced) out.push_back(kv);
  }
  for (const auto& [k, v] : extra) out.push_back(k + "=" + v);
  return out;
}

std::vector<char*> cArgs(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns with the given stdin/stdout fds (or -1 to inherit); returns the pid.
Result<pid_t> spawn(const std::vector<std::string>& argv, const EnvVars& extra, int inFd, int outFd,
                    bool quiet = false) {
  if (argv.empty()) return fail("no program");
  std::vector<std::string> args = argv;
  std::vector<std::string> envs = mergedEnv(extra);
  auto a = cArgs(args);
  auto e = cArgs(envs);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (inFd >= 0) posix_spawn_file_actions_adddup2(&fa, inFd, 0);
  else posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (outFd >= 0) posix_spawn_file_actions_adddup2(&fa, outFd, 1);
  if (quiet) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  sigset_t dfl;
  sigemptyset(&dfl);
  sigaddset(&dfl, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &dfl);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0].c_str(), &fa, &attr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail("exec: \"" + argv[0] + "\": " + std::strerror(rc));
  return pid;
}

void reapLater(pid_t pid) {
  std::thread([pid] {
    int st;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

Result<void> startProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv) {
  auto pid = spawn(argv, extraEnv, -1, -1);
  if (!pid) return std::unexpected(pid.error());
  reapLater(*pid);
  return {};
}

Result<RunResult> runProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv, const std::string& input) {
  int outPipe[2], inPipe[2];
  if (pipe2(outPipe, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  if (pipe2(inPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return fail(std::strerror(errno));
  }
  auto pid = spawn(argv, extraEnv, inPipe[0], outPipe[1]);
  close(outPipe[1]);
  close(inPipe[0]);
  if (!pid) {
    close(outPipe[0]);
    close(inPipe[1]);
    return std::unexpected(pid.error());
  }
  std::thread writer([fd = inPipe[1], input] {
    size_t off = 0;
    while (off < input.size()) {
      ssize_t w = write(fd, input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(fd);
  });
  RunResult r;
  char buf[4096];
  for (;;) {
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n > 0) r.out.append(buf, static_cast<size_t>(n));
    else if (n < 0 && errno == EINTR) continue;
    else break;
  }
  close(outPipe[0]);
  writer.join();
  int st = 0;
  while (waitpid(*pid, &st, 0) < 0 && errno == EINTR) {
  }
  r.exitCode = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + (WIFSIGNALED(st) ? WTERMSIG(st) : 0);
  return r;
}

Result<void> startTiedToLife(const std::vector<std::string>& argv) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail(std::strerror(errno));
  auto pid = spawn(argv, {}, p[0], -1, true);
  close(p[0]);
  if (!pid) {
    close(p[1]);
    return std::unexpected(pid.error());
  }
  // p[1] stays open on purpose until this process ends.
  reapLater(*pid);
  return {};
}

std::optional<fs::path> findOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  std::string p = path;
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t colon = p.find(':', pos);
    if (colon == std::string::npos) colon = p.size();
    std::string dir = p.substr(pos, colon - pos);
    if (!dir.empty()) {
      fs::path cand = fs::path(dir) / name;
      if (access(cand.c_str(), X_OK) == 0 && !fs::is_directory(cand)) return cand;
    }
    pos = colon + 1;
  }
  return std::nullopt;
}

}  // namespace platform
