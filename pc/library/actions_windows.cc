// Library actions on Windows: the Recycle Bin through the Visual Basic file-system library in
// PowerShell, the file's default application and Explorer with the file selected.
#include "common/fsutil.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "pc/library/actions.h"

Result<void> toRecycleBin(const std::vector<fs::path>& paths) { return win::toRecycleBin(paths); }

Result<void> openWithDefaultApp(const fs::path& file) {
  return platform::startProgram({toUtf8(win::systemFolder() / "rundll32.exe"), "url.dll,FileProtocolHandler", toUtf8(file)});
}

void showInFileManager(const fs::path& file) {
  (void)platform::startProgram({toUtf8(win::windowsFolder() / "explorer.exe"), "/select," + toUtf8(file)});
}
