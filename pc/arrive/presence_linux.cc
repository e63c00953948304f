#include "pc/arrive/presence.h"

#include <cerrno>
#include <climits>
#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fsutil.h"
#include "pc/app.h"
#include "pc/arrive/names.h"

// Look-ups inside one sender folder, each made relative to its open parent folder: the kernel walks
// one name instead of the whole path. The answers are those of presentHere on the full path.
struct FolderLookups::Impl {
  Impl(App& app, std::string base) : app_(app), base_(std::move(base)) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  ~Impl() { forget(); }

  bool present(const std::string& rel, int64_t size, const std::string* hash) {
    // Past PATH_MAX the full path fails where a relative one would not: asked the same way.
    if (base_.size() + rel.size() + 16 >= PATH_MAX) return presentHere(app_, fromUtf8(base_ + "/" + rel), size, hash);
    size_t slash = rel.rfind('/');
    std::string_view parent = slash == std::string::npos ? std::string_view{} : std::string_view(rel).substr(0, slash);
    std::string_view name = slash == std::string::npos ? std::string_view(rel) : std::string_view(rel).substr(slash + 1);
    int dir = folder(parent);
    if (dir < 0) return false;  // no such folder, or not one: neither the name nor a twin is there
    auto matches = [&](std::string_view n) {
      if (!hash) return true;
      std::string full = base_ + "/" + std::string(parent);
      if (!parent.empty()) full += '/';
      full += n;
      return app_.index.fileHash(fromUtf8(full)) == *hash;
    };
    std::string n(name);
    if (lookUp(dir, n.c_str(), size) == Found::Same && matches(n)) return true;
    for (int k = 2; k <= 19; ++k) {
      std::string twin = twinName(n, k);
      Found t = lookUp(dir, twin.c_str(), size);
      if (t == Found::Missing) {
        // A folder or other entry without a size still counts as taken.
        struct stat st;
        if (::fstatat(dir, twin.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
        continue;
      }
      if (t == Found::Same && matches(twin)) return true;
    }
    return false;
  }

  static Found lookUp(int dir, const char* name, int64_t size) {
    struct stat st;
    if (::fstatat(dir, name, &st, 0) != 0) return errno == ENOENT ? Found::Missing : Found::Other;
    return S_ISREG(st.st_mode) && st.st_size == size ? Found::Same : Found::Other;
  }

  int folder(std::string_view parent) {
    if (auto it = fds_.find(parent); it != fds_.end()) return it->second;
    if (fds_.size() >= 256) forget();
    std::string path = base_;
    if (!parent.empty()) path += "/" + std::string(parent);
    int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    fds_.emplace(std::string(parent), fd);
    return fd;
  }

  void forget() {
    for (auto& [p, fd] : fds_)
      if (fd >= 0) ::close(fd);
    fds_.clear();
  }

  App& app_;
  std::string base_;
  std::map<std::string, int, std::less<>> fds_;
};

FolderLookups::FolderLookups(App& app, const std::filesystem::path& folder)
    : impl_(std::make_unique<Impl>(app, folder.native())) {}
FolderLookups::~FolderLookups() = default;

bool FolderLookups::present(std::string_view rel, int64_t size, const std::string* hash) {
  return impl_->present(cleanRelText(rel), size, hash);
}
