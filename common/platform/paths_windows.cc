/*
 * Answers the per-user folders on Windows: an environment variable first, then the shell's known
 * folder, then a fixed path under the profile. The win helpers below find the Windows and System
 * folders, and PELORIN_SYSTEM_ROOT, when set and not empty, replaces both.
 */
#include <shlobj.h>

#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/win32.h"

namespace platform {

namespace {

// A variable that is set but empty counts as absent.
std::optional<fs::path> envDir(const wchar_t* name) {
  auto v = win::env(name);
  if (!v || v->empty()) return std::nullopt;
  return fromUtf8(*v);
}

}  // namespace

// Only AppData is consulted, with no known-folder fallback, so an unset AppData gives nullopt.
std::optional<fs::path> settingsDir() {
  auto appData = envDir(L"AppData");
  if (!appData) return std::nullopt;
  return *appData / "Haverly";
}

fs::path homeDir() {
  if (auto p = envDir(L"USERPROFILE")) return *p;
  if (auto p = win::knownFolder(FOLDERID_Profile)) return *p;
  return fs::path(L"C:\\");
}

fs::path cacheDir() { return baseDir(BaseDir::cache) / "Pelorin"; }

// Configuration goes to roaming application data; data and cache both go to local application
// data.
fs::path baseDir(BaseDir which) {
  if (which == BaseDir::config) {
    if (auto p = envDir(L"AppData")) return *p;
    if (auto p = win::knownFolder(FOLDERID_RoamingAppData)) return *p;
    return homeDir() / "AppData" / "Roaming";
  }
  if (auto p = envDir(L"LocalAppData")) return *p;
  if (auto p = win::knownFolder(FOLDERID_LocalAppData)) return *p;
  return homeDir() / "AppData" / "Local";
}

std::optional<fs::path> userFolder(std::string_view name) {
  // The shell's own answer, as PowerShell's GetFolderPath would give it, without a child process.
  if (name == "Pictures") return win::knownFolder(FOLDERID_Pictures);
  if (name == "Videos") return win::knownFolder(FOLDERID_Videos);
  if (name == "Desktop") return win::knownFolder(FOLDERID_Desktop);
  if (name == "Documents") return win::knownFolder(FOLDERID_Documents);
  return std::nullopt;
}

std::optional<fs::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A truncated result fills the whole buffer, so only n below the size proves the path is
    // complete.
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    // Cut short: the path is longer than the buffer.
    buf.resize(buf.size() * 2);
    // Sizes run 260, 520 and so on up to 33280; the next doubling passes 65536, and the search
    // stops.
    if (buf.size() > 32768 * 2) return std::nullopt;
  }
}

}  // namespace platform

namespace win {

namespace {

std::optional<fs::path> rootOverride() {
  auto v = env(L"PELORIN_SYSTEM_ROOT");
  if (!v || v->empty()) return std::nullopt;
  return fromUtf8(*v);
}

fs::path systemCall(UINT (*call)(LPWSTR, UINT), const wchar_t* fallback) {
  wchar_t buf[MAX_PATH + 1] = {};
  UINT n = call(buf, MAX_PATH + 1);
  // A result above MAX_PATH is the size the path would need, so it is treated like a failure and
  // the fixed path is used.
  if (n == 0 || n > MAX_PATH) return fs::path(fallback);
  return fs::path(std::wstring(buf, n));
}

}  // namespace

std::optional<fs::path> knownFolder(const GUID& id) {
  wchar_t* p = nullptr;
  std::optional<fs::path> out;
  // The shell allocates p, which is freed whether or not the call succeeded.
  if (SHGetKnownFolderPath(id, 0, nullptr, &p) == S_OK && p) out = fs::path(p);
  CoTaskMemFree(p);
  return out;
}

fs::path windowsFolder() {
  if (auto root = rootOverride()) return *root;
  // The shared Windows folder, not a terminal-server user's private one.
  return systemCall(GetSystemWindowsDirectoryW, L"C:\\Windows");
}

fs::path systemFolder() {
  if (auto root = rootOverride()) return *root / "System32";
  return systemCall(GetSystemDirectoryW, L"C:\\Windows\\System32");
}

// Built under systemFolder, so the root override also moves this path.
fs::path powershellExe() { return systemFolder() / "WindowsPowerShell" / "v1.0" / "powershell.exe"; }

}  // namespace win
