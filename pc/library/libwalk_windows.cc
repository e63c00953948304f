// The library walk on Windows: the directory listing already carries size and time.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "pc/library/library.h"

namespace {

// The error_code overloads and skip_permission_denied let an unreadable folder or entry be passed
// over instead of throwing.
void folder(const fs::path& dir, const std::string& rel, const std::function<bool(std::string_view)>& want,
            const std::function<void(const WalkedFile&)>& onFile) {
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  std::vector<std::pair<std::string, fs::path>> folders;
  // Stops at the first iteration error and keeps the files already reported.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    auto st = it->symlink_status(sec);
    // symlink_status looks at the link itself, so links are neither followed nor listed.
    if (sec || fs::is_symlink(st)) continue;
    std::string name = toUtf8(it->path().filename());
    if (fs::is_directory(st)) {
      if (!name.starts_with('.')) folders.emplace_back(name, it->path());
      continue;
    }
    // want is asked before the size and time are read.
    if (!fs::is_regular_file(st) || !want(name)) continue;
    auto size = it->file_size(sec);
    if (sec) continue;
    auto t = it->last_write_time(sec);
    if (sec) continue;
    // Converts file_clock to nanoseconds since the Unix epoch, the same unit the Linux walk
    // reports.
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                     std::chrono::file_clock::to_sys(t).time_since_epoch())
                     .count();
    onFile(WalkedFile{rel, name, static_cast<int64_t>(size), ns});
  }
  // Subfolders are visited in name order, after all of this folder's files.
  std::sort(folders.begin(), folders.end());
  for (const auto& [name, path] : folders) folder(path, rel.empty() ? name : rel + "/" + name, want, onFile);
}

}  // namespace

void walkMedia(const std::filesystem::path& root, const std::function<bool(std::string_view)>& want,
               const std::function<void(const WalkedFile&)>& onFile) {
  folder(root, "", want, onFile);
}
