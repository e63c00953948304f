// Library actions on Linux: the freedesktop Trash (home trash, or the trash at the top of the
// file's own mount), xdg-open, and the file manager's ShowItems call over D-Bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "common/fsutil.h"
#include "common/http.h"
#include "common/platform/process.h"
#include "pc/library/actions.h"

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Percent-encodes everything but unreserved characters and "/", as file URIs and trash
// information files write paths.
std::string uriEscape(std::string_view path) { return http::percentEncode(path, "/!*'()"); }

Error sysErr(const std::string& what) { return Error{what + ": " + std::strerror(errno)}; }

// The device of path, or of the nearest folder above it that exists.
dev_t deviceOf(fs::path p) {
  struct stat st {};
  for (;;) {
    if (::stat(p.c_str(), &st) == 0) return st.st_dev;
    if (!p.has_parent_path() || p.parent_path() == p) return 0;
    p = p.parent_path();
  }
}

bool makeOwnDir(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return true;
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}

struct TrashDir {
  fs::path dir;    // holds files/ and info/
  fs::path topdir; // empty for the home trash: the path is then written whole
};

Result<TrashDir> trashFor(const fs::path& file, dev_t dev) {
  std::string data = env("XDG_DATA_HOME");
  fs::path home = data.empty() ? fs::path(env("HOME")) / ".local" / "share" : fs::path(data);
  fs::path homeTrash = home / "Trash";
  if (deviceOf(homeTrash) == dev) {
    if (!makeDirs(homeTrash)) return std::unexpected(sysErr("cannot make " + homeTrash.string()));
    ::chmod(homeTrash.c_str(), 0700);
    return TrashDir{homeTrash, {}};
  }
  // The top of the file's mount: the last folder above it on the same device.
  fs::path top = file.parent_path();
  for (;;) {
    fs::path up = top.parent_path();
    struct stat st {};
    if (up == top || ::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  std::string uid = std::to_string(::getuid());
  // A shared .Trash set up by the administrator: a real folder with the sticky bit.
  struct stat st {};
  fs::path shared = top / ".Trash";
  if (::lstat(shared.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
    fs::path mine = shared / uid;
    if (makeOwnDir(mine)) return TrashDir{mine, top};
  }
  fs::path own = top / (".Trash-" + uid);
  if (makeOwnDir(own)) return TrashDir{own, top};
  return std::unexpected(sysErr("cannot make a trash folder on " + top.string()));
}

std::string deletionDate() {
  std::time_t now = std::time(nullptr);
  std::tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return buf;
}

Result<void> trashOne(const fs::path& given) {
  fs::path file = given.is_absolute() ? given : fs::absolute(given);
  file = file.lexically_normal();
  struct stat st {};
  if (::lstat(file.c_str(), &st) != 0) return std::unexpected(sysErr(file.string()));
  auto where = trashFor(file, st.st_dev);
  if (!where) return std::unexpected(where.error());
  fs::path files = where->dir / "files", info = where->dir / "info";
  if (!makeOwnDir(files) || !makeOwnDir(info)) return std::unexpected(sysErr("cannot use " + where->dir.string()));
  std::string recorded = where->topdir.empty() ? file.string() : file.lexically_relative(where->topdir).string();
  std::string text = "[Trash Info]\nPath=" + uriEscape(recorded) + "\nDeletionDate=" + deletionDate() + "\n";

  std::string name = file.filename().string();
  std::string stem = file.stem().string(), ext = file.extension().string();
  for (int n = 1; n < 10000; ++n) {
    std::string base = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    fs::path infoFile = info / (base + ".trashinfo");
    // The information file comes first and claims the name.
    int fd = ::open(infoFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(sysErr(infoFile.string()));
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    fs::path target = files / base;
    struct stat tst {};
    if (ok && ::lstat(target.c_str(), &tst) == 0) {  // a left-over without information: next name
      ::unlink(infoFile.c_str());
      continue;
    }
    if (!ok || ::rename(file.c_str(), target.c_str()) != 0) {
      Error e = sysErr(file.string());
      ::unlink(infoFile.c_str());
      return std::unexpected(e);
    }
    return {};
  }
  return fail("no free name in the trash for " + file.string());
}

}  // namespace

Result<void> toRecycleBin(const std::vector<fs::path>& paths) {
  Result<void> last;
  for (const auto& p : paths)
    if (auto r = trashOne(p); !r) last = r;
  return last;
}

Result<void> openWithDefaultApp(const fs::path& file) { return platform::startProgram({"xdg-open", toUtf8(file)}); }

void showInFileManager(const fs::path& file) {
  std::string uri = "file://" + uriEscape(toUtf8(file));
  // The file manager's own call selects the file; without one, its folder opens.
  auto r = platform::runProgram({"gdbus", "call", "--session", "--timeout", "5", "--dest",
                                 "org.freedesktop.FileManager1", "--object-path", "/org/freedesktop/FileManager1",
                                 "--method", "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", ""});
  if (r && r->exitCode == 0) return;
  (void)platform::startProgram({"xdg-open", toUtf8(file.parent_path())});
}
