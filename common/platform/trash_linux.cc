#include "common/platform/trash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "common/fsutil.h"
#include "common/http.h"

namespace platform {

namespace fs = std::filesystem;

namespace {

std::string sysErr(int e) { return std::strerror(e); }

// Path characters stay as they are, as the trash information files of file managers write them.
std::string encodePath(const std::string& p) { return http::percentEncode(p, "/!$&'()*+,;=:@"); }

// A trash folder ready for use: files/ and info/ made (0700), each a real folder of this user.
bool ready(const fs::path& trash) {
  for (const fs::path& d : {trash, trash / "files", trash / "info"}) {
    if (::mkdir(d.c_str(), 0700) != 0 && errno != EEXIST) return false;
    struct stat st{};
    if (::lstat(d.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid()) return false;
  }
  return true;
}

dev_t deviceOf(const fs::path& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// The top folder of the mount holding path: the highest ancestor on the same device.
fs::path mountTop(const fs::path& path) {
  fs::path cur = path.parent_path();
  dev_t dev = deviceOf(cur);
  while (cur.has_parent_path() && cur.parent_path() != cur && deviceOf(cur.parent_path()) == dev)
    cur = cur.parent_path();
  return cur;
}

Result<void> moveInto(const fs::path& trash, const fs::path& file, const std::string& infoPath, TimePoint now) {
  std::string base = toUtf8(file.filename());
  LocalTime t = localTime(now);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string info = "[Trash Info]\nPath=" + encodePath(infoPath) + "\nDeletionDate=" + date + "\n";
  for (int n = 1; n < 10000; ++n) {
    std::string name = base;
    if (n > 1) {
      fs::path b(base);
      name = toUtf8(b.stem()) + "." + std::to_string(n) + toUtf8(b.extension());
    }
    fs::path infoFile = trash / "info" / (name + ".trashinfo");
    // The info file is made first and exclusively: it claims the name.
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail("trash: " + sysErr(errno));
    }
    bool wrote = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    bool synced = ::fsync(fd) == 0;
    bool closed = ::close(fd) == 0;
    if (!wrote || !synced || !closed) {
      ::unlink(infoFile.c_str());
      return fail("trash: cannot write the info file");
    }
    fs::path target = trash / "files" / name;
    struct stat st{};
    if (::lstat(target.c_str(), &st) == 0) {  // a left-over entry without info: leave it be
      ::unlink(infoFile.c_str());
      continue;
    }
    if (::rename(file.c_str(), target.c_str()) != 0) {
      int e = errno;
      ::unlink(infoFile.c_str());
      return fail("trash: " + toUtf8(file) + ": " + sysErr(e));
    }
    return {};
  }
  return fail("trash: no free name");
}

}  // namespace

Result<void> moveToTrash(const fs::path& fileIn, const fs::path& dataHome, TimePoint now) {
  fs::path file = fs::absolute(fileIn).lexically_normal();
  struct stat st{};
  if (::lstat(file.c_str(), &st) != 0) return fail("trash: " + toUtf8(file) + ": " + sysErr(errno), ErrorKind::NotFound);
  fs::path home = dataHome / "Trash";
  (void)makeDirs(dataHome);
  if (ready(home) && deviceOf(home) == st.st_dev) {
    ::chmod(home.c_str(), 0700);  // the home trash is this user's alone
    return moveInto(home, file, toUtf8(file), now);
  }

  // Another file system: its own trash at the top of its mount, never a copy across devices.
  fs::path top = mountTop(file);
  std::string uid = std::to_string(::getuid());
  fs::path shared = top / ".Trash";
  struct stat sst{};
  if (::lstat(shared.c_str(), &sst) == 0 && S_ISDIR(sst.st_mode) && !S_ISLNK(sst.st_mode) && (sst.st_mode & S_ISVTX)) {
    fs::path mine = shared / uid;
    if (ready(mine) && deviceOf(mine) == st.st_dev)
      return moveInto(mine, file, toUtf8(file.lexically_relative(top)), now);
  }
  fs::path own = top / (".Trash-" + uid);
  if (ready(own) && deviceOf(own) == st.st_dev) return moveInto(own, file, toUtf8(file.lexically_relative(top)), now);
  return fail("trash: no trash on the drive of " + toUtf8(file));
}

Result<void> moveAllToTrash(const std::vector<fs::path>& files, const fs::path& dataHome, TimePoint now) {
  Result<void> last;
  for (const auto& f : files)
    if (auto r = moveToTrash(f, dataHome, now); !r) last = r;
  return last;
}

}  // namespace platform
