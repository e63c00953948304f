// Library actions on Linux: the freedesktop Trash of the user's data folder (or the trash at the
// top of the file's own mount), xdg-open, and the file manager's ShowItems call over D-Bus.
#include "common/fsutil.h"
#include "common/http.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/trash.h"
#include "pc/library/actions.h"

namespace {

// Percent-encodes everything but unreserved characters and "/", as file URIs write paths.
std::string uriEscape(std::string_view path) { return http::percentEncode(path, "/!*'()"); }

}  // namespace

Result<void> toRecycleBin(const std::vector<fs::path>& paths) {
  return platform::moveAllToTrash(paths, platform::baseDir(platform::BaseDir::data), realClock().now());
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
