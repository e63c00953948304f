// A small drive (a tmpfs of a given size) for tests of a full disk. It is mounted in a child
// process with a mount namespace of its own, so nothing outside the test ever sees it.
#pragma once
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

inline constexpr int kNoSmallDrive = 77;

// Inside inOwnMountSpace: mounts the drive on folder (made when missing).
inline bool mountSmallDrive(const std::filesystem::path& folder, size_t bytes) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  std::string opts = "size=" + std::to_string(bytes);
  return ::mount("tmpfs", folder.c_str(), "tmpfs", 0, opts.c_str()) == 0;
}

// Runs body in a child process with a mount namespace of its own; body's exit code, or nullopt
// where this system lets no test mount (body returns kNoSmallDrive when mountSmallDrive fails).
inline std::optional<int> inOwnMountSpace(const std::function<int()>& body) {
  pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0) ::_exit(kNoSmallDrive);
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kNoSmallDrive);
    ::_exit(body());
  }
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0) {
  }
  if (!WIFEXITED(st)) return -1;
  if (WEXITSTATUS(st) == kNoSmallDrive) return std::nullopt;
  return WEXITSTATUS(st);
}
