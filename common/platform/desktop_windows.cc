#include <chrono>
#include <random>
#include <thread>

#include "common/base64.h"

#include "common/fsutil.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"

namespace platform {

bool hasDisplay() { return true; }

Result<void> openURL(const std::string& url, WindowSize size) {
  // Edge as an application window, from wherever it is installed; else the default browser.
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    auto dir = win::env(var);
    if (!dir || dir->empty()) continue;
    fs::path edge = fromUtf8(*dir) / "Microsoft" / "Edge" / "Application" / "msedge.exe";
    std::error_code ec;
    if (!fs::exists(edge, ec)) continue;
    if (startProgram({toUtf8(edge), "--app=" + url, "--window-size=" + std::to_string(size.width) + "," + std::to_string(size.height)})) return {};
  }
  return startProgram({toUtf8(win::systemFolder() / "rundll32.exe"), "url.dll,FileProtocolHandler", url});
}

Result<std::string> chooseFolder(const std::string& prompt) {
  auto r = runProgram({toUtf8(win::powershellExe()), "-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                       "-Command", folderDialogScript(prompt)});
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) return fail("exit status " + std::to_string(r->exitCode));
  std::string out = r->out;
  if (out.starts_with("\xEF\xBB\xBF")) out.erase(0, 3);
  return trimSpace(out);
}

Result<void> openInFileManager(const std::filesystem::path& folder) {
  return startProgram({toUtf8(win::windowsFolder() / "explorer.exe"), toUtf8(fs::path(folder).make_preferred())});
}

namespace {

struct Search {
  std::wstring name;
  HWND found = nullptr;
};

// Explorer's folder windows are titled by the folder's name, sometimes followed by more.
BOOL CALLBACK matchExplorer(HWND w, LPARAM param) {
  auto* s = reinterpret_cast<Search*>(param);
  wchar_t cls[64] = {};
  if (!GetClassNameW(w, cls, 64) || std::wstring_view(cls) != L"CabinetWClass" || !IsWindowVisible(w)) return TRUE;
  wchar_t title[512] = {};
  int n = GetWindowTextW(w, title, 512);
  std::wstring_view t(title, n > 0 ? static_cast<size_t>(n) : 0);
  if (t == s->name || (t.starts_with(s->name) && t.size() > s->name.size() && t[s->name.size()] == L' ')) {
    s->found = w;
    return FALSE;
  }
  return TRUE;
}

}  // namespace

void bringFolderToFront(const std::string& folderName) {
  Search s{win::wide(folderName)};
  for (int i = 0; i < 30 && !s.found; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EnumWindows(matchExplorer, reinterpret_cast<LPARAM>(&s));
  }
  if (!s.found) return;
  HWND w = s.found;
  // Windows lets a process take the foreground only in certain states; a key event of its own
  // and sharing input with the current foreground thread both count.
  keybd_event(VK_MENU, 0, 0, 0);
  keybd_event(VK_MENU, 0, KEYEVENTF_KEYUP, 0);
  ShowWindow(w, SW_RESTORE);
  // Input is attached per thread, so all of it happens on one thread made for it.
  std::thread([w] {
    DWORD mine = GetCurrentThreadId();
    DWORD theirs = GetWindowThreadProcessId(GetForegroundWindow(), nullptr);
    bool attached = theirs != 0 && theirs != mine && AttachThreadInput(mine, theirs, TRUE);
    BringWindowToTop(w);
    SetForegroundWindow(w);
    if (attached) AttachThreadInput(mine, theirs, FALSE);
  }).join();
  // Topmost and at once not topmost: above a topmost browser window, but not pinned there.
  UINT flags = SWP_NOSIZE | SWP_NOMOVE | SWP_SHOWWINDOW;
  SetWindowPos(w, HWND_TOPMOST, 0, 0, 0, 0, flags);
  SetWindowPos(w, HWND_NOTOPMOST, 0, 0, 0, 0, flags);
}

void keepAwake() {
  // The request belongs to the thread that made it and ends with that thread, so the thread
  // waits for ever.
  std::thread([] {
    SetThreadExecutionState(ES_CONTINUOUS | ES_SYSTEM_REQUIRED);
    for (;;) Sleep(INFINITE);
  }).detach();
}

std::optional<uint64_t> freeSpace(const std::filesystem::path& path) {
  ULARGE_INTEGER avail{};
  if (!GetDiskFreeSpaceExW(path.c_str(), &avail, nullptr, nullptr)) return std::nullopt;
  return static_cast<uint64_t>(avail.QuadPart);
}

}  // namespace platform

namespace win {

namespace {

// Reads each Base64 line of the list as a UTF-8 path and sends it to the Recycle Bin; a file
// that cannot be moved is left and the next one tried.
constexpr const char* kRecycleScript =
    "Add-Type -AssemblyName Microsoft.VisualBasic; "
    "foreach ($line in [System.IO.File]::ReadAllLines($env:PL_LIST)) { "
    "if ($line.Trim() -eq '') { continue }; "
    "try { $p = [System.Text.Encoding]::UTF8.GetString([System.Convert]::FromBase64String($line.Trim())); "
    "[Microsoft.VisualBasic.FileIO.FileSystem]::DeleteFile($p, "
    "[Microsoft.VisualBasic.FileIO.UIOption]::OnlyErrorDialogs, "
    "[Microsoft.VisualBasic.FileIO.RecycleOption]::SendToRecycleBin) } catch { } }";

}  // namespace

Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths) {
  // The list goes to a file of a new name of our own in the temporary folder, never one that
  // was already there.
  wchar_t tmp[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, tmp);
  if (n == 0 || n > MAX_PATH) return fail("no temporary folder");
  std::random_device rd;
  fs::path list;
  HANDLE h = INVALID_HANDLE_VALUE;
  for (int i = 0; i < 20 && h == INVALID_HANDLE_VALUE; ++i) {
    list = fs::path(std::wstring(tmp, n)) / ("pelorin-bin-" + std::to_string(rd()) + ".txt");
    h = CreateFileW(list.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS) return fail("list: " + lastErrorText());
  }
  if (h == INVALID_HANDLE_VALUE) return fail("list: no free name");
  std::string lines;
  for (const auto& p : paths) lines += base64(toUtf8(p)) + "\n";
  DWORD wrote = 0;
  bool ok = WriteFile(h, lines.data(), static_cast<DWORD>(lines.size()), &wrote, nullptr) && wrote == lines.size();
  CloseHandle(h);
  Result<void> out;
  if (!ok) {
    out = fail("list: cannot write it");
  } else {
    auto r = platform::runProgram({toUtf8(powershellExe()), "-NoProfile", "-STA", "-NonInteractive", "-ExecutionPolicy",
                                   "Bypass", "-Command", kRecycleScript},
                                  {{"PL_LIST", toUtf8(list)}});
    if (!r) out = std::unexpected(r.error());
    else if (r->exitCode != 0) out = fail("exit status " + std::to_string(r->exitCode));
  }
  DeleteFileW(list.c_str());
  return out;
}

}  // namespace win
