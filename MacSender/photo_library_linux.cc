// Off the Mac there is no Photos library; the Trash is the freedesktop Trash.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "MacSender/photo_library.h"
#include "common/fsutil.h"
#include "common/platform/paths.h"

namespace mac {

namespace fs = std::filesystem;

namespace {

std::string trashPathText(const fs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : toUtf8(p)) {
    bool plain = std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// Reserves a name in trash/info with an exclusive create, then moves the file into trash/files.
// EXDEV comes back as kind Other with errno text; the caller tries the next trash.
Result<void> moveInto(const fs::path& file, const fs::path& trash, TimePoint now, bool* crossDevice) {
  std::error_code ec;
  fs::create_directories(trash / "files", ec);
  fs::create_directories(trash / "info", ec);
  ::chmod(trash.c_str(), 0700);
  std::string name = toUtf8(file.filename());
  std::string stem = toUtf8(file.stem()), ext = toUtf8(file.extension());
  LocalTime t = localTime(now);
  char date[64];
  std::snprintf(date, sizeof date, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute,
                t.second);
  std::string info = "[Trash Info]\nPath=" + trashPathText(fs::absolute(file)) + "\nDeletionDate=" + date + "\n";
  for (int n = 1; n < 10000; n++) {
    std::string candidate = n == 1 ? name : stem + "." + std::to_string(n) + ext;
    fs::path infoPath = trash / "info" / fromUtf8(candidate + ".trashinfo");
    int fd = ::open(infoPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return fail(std::strerror(errno));
    }
    bool wrote = ::write(fd, info.data(), info.size()) == static_cast<ssize_t>(info.size());
    ::close(fd);
    fs::path target = trash / "files" / fromUtf8(candidate);
    if (!wrote || fs::exists(fs::symlink_status(target, ec))) {
      fs::remove(infoPath, ec);
      if (!wrote) return fail("cannot write the trash record");
      continue;
    }
    if (::rename(file.c_str(), target.c_str()) != 0) {
      int err = errno;
      fs::remove(infoPath, ec);
      if (crossDevice) *crossDevice = err == EXDEV;
      return fail(std::strerror(err));
    }
    return {};
  }
  return fail("the Trash has no free name");
}

class NoPhotoLibrary : public PhotoLibrary {
 public:
  bool available() const override { return false; }
  bool askAccess() override { return false; }
  std::vector<PhotoAsset> assets() override { return {}; }
  Result<void> exportResource(const PhotoResource&, const fs::path&) override {
    return fail("there is no Photos library here");
  }
  Result<int> deleteAssets(const std::vector<std::string>&) override {
    return fail("there is no Photos library here");
  }
  Result<void> trash(const fs::path& file) override {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path dataHome = xdg && *xdg ? fs::path(xdg) : platform::homeDir() / ".local" / "share";
    return freedesktopTrash(file, dataHome, realClock().now());
  }
  fs::path tempDir() override {
    std::error_code ec;
    return fs::temp_directory_path(ec);
  }
};

}  // namespace

Result<void> freedesktopTrash(const fs::path& file, const fs::path& dataHome, TimePoint now) {
  bool crossDevice = false;
  auto r = moveInto(file, dataHome / "Trash", now, &crossDevice);
  if (r || !crossDevice) return r;
  // Another file system: its own top folder's .Trash-UID, never a copy and delete.
  struct stat fileSt{};
  if (::stat(file.c_str(), &fileSt) != 0) return r;
  fs::path top = fs::absolute(file).parent_path();
  for (;;) {
    fs::path up = top.parent_path();
    struct stat upSt{};
    if (up == top || ::stat(up.c_str(), &upSt) != 0 || upSt.st_dev != fileSt.st_dev) break;
    top = up;
  }
  return moveInto(file, top / (".Trash-" + std::to_string(::getuid())), now, nullptr);
}

std::unique_ptr<PhotoLibrary> systemPhotoLibrary() { return std::make_unique<NoPhotoLibrary>(); }

}  // namespace mac
