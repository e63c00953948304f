// Library actions on Windows: the Recycle Bin through the Visual Basic file-system library in
// PowerShell, the file's default application and Explorer with the file selected.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>

#include "common/base64.h"
#include "common/fsutil.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "pc/actions.h"

namespace {

// Each non-blank line of the file named by PL_LIST is Base64 of a UTF-8 path; the script decodes
// it and sends that file to the Recycle Bin, and the empty catch lets one failing file leave the
// rest of the list still processed.
constexpr const char* kRecycleScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; "
    "foreach ($l in [IO.File]::ReadAllLines($env:PL_LIST)) { if ($l.Trim() -eq '') { continue }; "
    "try { $p = [Text.Encoding]::UTF8.GetString([Convert]::FromBase64String($l.Trim())); "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p, "
    "[Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
    "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin) } catch { } }";

}  // namespace

// Paths travel Base64-encoded, one per line, so quotes or line breaks in a name never enter the
// command text or split the list.
Result<void> toRecycleBin(const std::vector<fs::path>& paths) {
  std::random_device rd;
  fs::path list = fs::temp_directory_path() / ("pelorin-bin-" + std::to_string(rd()) + ".txt");
  {
    std::ofstream out(list, std::ios::binary | std::ios::trunc);
    for (const auto& p : paths) out << base64(toUtf8(p)) << "\n";
  }
  auto r = platform::runProgram({toUtf8(win::powershellExe()), "-NoProfile",
                                 "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", kRecycleScript},
                                {{"PL_LIST", toUtf8(list)}});
  // The list is removed whether or not PowerShell ran, before its result is examined.
  std::error_code ec;
  fs::remove(list, ec);
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) return fail("exit status " + std::to_string(r->exitCode));
  return {};
}

Result<void> openWithDefaultApp(const fs::path& file) {
  return platform::startProgram({toUtf8(win::systemFolder() / "rundll32.exe"), "url.dll,FileProtocolHandler", toUtf8(file)});
}

// Explorer takes "/select," and the path as one argument; a failure to start it is ignored.
void showInFileManager(const fs::path& file) {
  (void)platform::startProgram({toUtf8(win::windowsFolder() / "explorer.exe"), "/select," + toUtf8(file)});
}
