// The calls the POSIX parts make that each system offers its own way: Linux's own
// (syscalls_linux.cc), macOS's own (syscalls_mac.cc) and plain POSIX for any other
// (syscalls_generic.cc). Each answers as the system call does: 0 or a descriptor, else -1 with
// errno set, unless it says otherwise.
#pragma once
#include <spawn.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdint>

namespace platform::sys {

// A pipe whose two ends are close-on-exec.
int makePipe(int fds[2]);
// A new stream socket of the address family, close-on-exec.
int newStreamSocket(int family);
// One connection taken from a listening socket, close-on-exec.
int accept(int listener);
// The idle time before the first keep-alive probe and between probes, where the system lets a
// program set them.
void setKeepAliveTimes(int fd, int seconds);

// Where the system cannot make a descriptor close-on-exec as it makes it, another thread may
// start a child in between; so every child closes each descriptor above its standard three
// before its program runs. This adds that to a spawn's actions and flags and says whether the
// system's spawn can do it; when it cannot, the caller forks and closes them itself (closeFrom).
bool spawnClosesOthers(posix_spawn_file_actions_t* actions, short* flags);
// Closes every descriptor from `from` on except keep. Only async-signal-safe calls: it runs
// between fork and exec.
void closeFrom(int from, int keep);

// Moves from to to unless something is at to (errno EEXIST). ENOTSUP, EOPNOTSUPP, EINVAL or
// ENOSYS: the file system (or the system) cannot rename that way; the caller then links.
int renameNoReplace(const char* from, const char* to);
// The modification time st holds, to the nanosecond where the file system keeps it.
timespec modifiedTime(const struct stat& st);

// Makes the file size bytes long with all of them claimed on the drive, so a full drive shows now;
// 0 or the error number, EOPNOTSUPP where the file system (or the system) cannot claim space.
int claimSpace(int fd, int64_t size);
// Starts writing n bytes from offset to the drive without waiting; nothing where the system has
// no such call.
void startWriteback(int fd, int64_t offset, int64_t n);
// Puts the file's data on the drive itself, past any cache of the drive's own.
int syncData(int fd);
// Puts the file's data far enough that it reaches the drive no later than a name given to the
// file afterwards (and made durable by syncing its folder) does.
int syncForRename(int fd);

}  // namespace platform::sys
