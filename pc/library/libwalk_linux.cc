// The library walk on Linux: one directory read and, for wanted names only, one fstatat per file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "pc/library/library.h"

namespace {

struct Walk {
  const std::function<bool(std::string_view)>& want;
  const std::function<void(const WalkedFile&)>& onFile;

  void folder(const std::string& full, const std::string& rel, bool top) {
    int fd = ::open(full.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (top ? 0 : O_NOFOLLOW));
    if (fd < 0) return;
    DIR* d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    // Folders are entered after this one is closed, so a deep tree never holds many descriptors.
    std::vector<std::string> folders;
    while (dirent* e = ::readdir(d)) {
      const char* name = e->d_name;
      if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
      unsigned char type = e->d_type;
      struct stat st {};
      bool statted = false;
      if (type == DT_UNKNOWN) {
        if (::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        statted = true;
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        if (name[0] != '.') folders.emplace_back(name);
        continue;
      }
      if (type != DT_REG) continue;  // links, devices, sockets: never followed, never listed
      std::string_view n(name);
      if (!want(n)) continue;
      if (!statted && ::fstatat(fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      onFile(WalkedFile{rel, n, static_cast<int64_t>(st.st_size),
                        static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec});
    }
    ::closedir(d);
    std::sort(folders.begin(), folders.end());
    for (const auto& f : folders) folder(full + "/" + f, rel.empty() ? f : rel + "/" + f, false);
  }
};

}  // namespace

void walkMedia(const std::filesystem::path& root, const std::function<bool(std::string_view)>& want,
               const std::function<void(const WalkedFile&)>& onFile) {
  Walk{want, onFile}.folder(root.native(), "", true);
}
