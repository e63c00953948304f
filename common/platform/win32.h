// Small helpers for the *_windows.cc files only: UTF-8 text to and from the wide system calls,
// the system's error text, and an owned HANDLE.
#pragma once
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/wintext.h"

namespace win {

// wchar_t is UTF-16 on Windows, so the portable conversions serve the wide calls directly.
inline std::wstring wide(std::string_view utf8) {
  std::u16string u = toUtf16(utf8);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view w) {
  return fromUtf16(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

// The system's own text for an error code, without its closing line break.
inline std::string errorText(DWORD code) {
  wchar_t* buf = nullptr;
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(code);
  if (buf) LocalFree(buf);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
    text.pop_back();
  return text;
}

inline std::string lastErrorText() { return errorText(GetLastError()); }

// An environment variable as UTF-8; nullopt when it is not set.
inline std::optional<std::string> env(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return std::nullopt;
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return narrow(buf);
}

// The Windows folder and its System32, where the system programs we start live. They are always
// started by these full paths: by a bare name Windows would look first beside our own program
// (usually the Downloads folder) and in the working folder, so a file of that name put there
// would run with our rights. PELORIN_SYSTEM_ROOT, when set, stands in for the Windows folder; the
// tests point it at fake programs. It comes from our own environment, which only the user, or a
// program already running as the user, can set: it gives nobody a right they do not have.
std::filesystem::path windowsFolder();
std::filesystem::path systemFolder();
// A folder the shell knows by its id (FOLDERID_Pictures, ...); nullopt when it has none.
std::optional<std::filesystem::path> knownFolder(const GUID& id);
// <System32>\WindowsPowerShell\v1.0\powershell.exe
std::filesystem::path powershellExe();
// Sends the files to the Recycle Bin through PowerShell; a file that cannot go is left where it
// is. Fails when PowerShell could not be run or did not finish well.
Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths);

class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset() {
    if (h_) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace win
