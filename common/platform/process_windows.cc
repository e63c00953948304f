#include <algorithm>
#include <cwchar>
#include <mutex>
#include <thread>

#include "common/fsutil.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "common/wintext.h"

namespace platform {

namespace {

// Pipe ends are made inheritable only while this is held and are closed again before it is
// released, so a child started at the same time from another thread never holds on to the
// write end of someone else's output pipe (whose reader would then wait for that child too).
std::mutex spawnMu;

bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// This process's environment with the additions in place of variables of the same name (names
// are compared without regard to case, as Windows does).
std::wstring environmentBlock(const EnvVars& extra) {
  std::wstring block;
  wchar_t* cur = GetEnvironmentStringsW();
  for (const wchar_t* p = cur; p && *p; p += std::wcslen(p) + 1) {
    std::wstring_view kv(p);
    // Skip the first character: the drive variables look like "=C:=C:\dir".
    size_t eq = kv.find(L'=', 1);
    std::wstring_view name = kv.substr(0, eq);
    bool replaced = false;
    for (const auto& [k, v] : extra)
      if (sameName(name, win::wide(k))) replaced = true;
    if (replaced) continue;
    block.append(kv);
    block.push_back(L'\0');
  }
  if (cur) FreeEnvironmentStringsW(cur);
  for (const auto& [k, v] : extra) {
    block += win::wide(k + "=" + v);
    block.push_back(L'\0');
  }
  block.push_back(L'\0');
  return block;
}

struct Child {
  win::Handle process;
};

// The three standard handles a child gets; null ones are left to the system.
struct StdHandles {
  HANDLE in = nullptr, out = nullptr, err = nullptr;
};

bool makeInheritable(HANDLE h, bool on) {
  return !h || SetHandleInformation(h, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

Result<Child> spawn(const std::vector<std::string>& argv, const EnvVars& extra, StdHandles std) {
  if (argv.empty()) return fail("no program");
  std::wstring cmd = win::wide(commandLine(argv));
  std::wstring env = extra.empty() ? std::wstring() : environmentBlock(extra);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  bool redirect = std.in || std.out || std.err;
  HANDLE list[3];
  DWORD listed = 0;
  for (HANDLE h : {std.in, std.out, std.err})
    if (h && std::find(list, list + listed, h) == list + listed) list[listed++] = h;
  std::vector<char> attrBuf;
  if (redirect) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = std.in;
    si.StartupInfo.hStdOutput = std.out;
    si.StartupInfo.hStdError = std.err;
    // Where the system supports it, only these three are inherited, whatever else is inheritable.
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attrBuf.resize(size);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    if (InitializeProcThreadAttributeList(attrs, 1, 0, &size) &&
        UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed * sizeof(HANDLE), nullptr,
                                  nullptr))
      si.lpAttributeList = attrs;
  }

  DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
  if (si.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  DWORD err = 0;
  {
    std::lock_guard lock(spawnMu);
    for (HANDLE h : {std.in, std.out, std.err}) makeInheritable(h, true);
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, redirect, flags, env.empty() ? nullptr : env.data(),
                        nullptr, &si.StartupInfo, &pi);
    if (!ok) err = GetLastError();
    for (HANDLE h : {std.in, std.out, std.err}) makeInheritable(h, false);
  }
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return fail("exec: \"" + argv[0] + "\": " + win::errorText(err));
  CloseHandle(pi.hThread);
  return Child{win::Handle(pi.hProcess)};
}

struct Pipe {
  win::Handle read, write;
};

Result<Pipe> makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return fail(win::lastErrorText());
  return Pipe{win::Handle(r), win::Handle(w)};
}

win::Handle nullDevice(DWORD access) {
  return win::Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

// The child's standard error: ours where we have one (a console or a redirected run), else NUL.
win::Handle errorHandle() {
  HANDLE mine = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE dup = nullptr;
  if (mine && mine != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return win::Handle(dup);
  return nullDevice(GENERIC_WRITE);
}

}  // namespace

Result<void> startProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv) {
  auto child = spawn(argv, extraEnv, {});
  if (!child) return std::unexpected(child.error());
  return {};
}

Result<RunResult> runProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv, const std::string& input) {
  auto in = makePipe();
  if (!in) return std::unexpected(in.error());
  auto out = makePipe();
  if (!out) return std::unexpected(out.error());
  win::Handle err = errorHandle();
  auto child = spawn(argv, extraEnv, {in->read.get(), out->write.get(), err.get()});
  // Our copies of the child's ends go, so that its end of output is seen as the pipe's end.
  in->read.reset();
  out->write.reset();
  err.reset();
  if (!child) return std::unexpected(child.error());

  std::thread writer([h = in->write.release(), &input] {
    size_t off = 0;
    while (off < input.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(input.size() - off, 1u << 20));
      if (!WriteFile(h, input.data() + off, want, &n, nullptr) || n == 0) break;
      off += n;
    }
    CloseHandle(h);
  });
  RunResult r;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(out->read.get(), buf, sizeof buf, &n, nullptr) || n == 0) break;
    r.out.append(buf, n);
  }
  writer.join();
  WaitForSingleObject(child->process.get(), INFINITE);
  DWORD code = 0;
  r.exitCode = GetExitCodeProcess(child->process.get(), &code) ? static_cast<int>(code) : -1;
  return r;
}

Result<void> startTiedToLife(const std::vector<std::string>& argv) {
  auto in = makePipe();
  if (!in) return std::unexpected(in.error());
  win::Handle sink = nullDevice(GENERIC_WRITE);
  auto child = spawn(argv, {}, {in->read.get(), sink.get(), sink.get()});
  if (!child) return std::unexpected(child.error());
  // The write end stays open on purpose until this process ends.
  (void)in->write.release();
  return {};
}

std::optional<fs::path> findOnPath(const std::string& name) {
  std::wstring w = win::wide(name);
  std::wstring buf(MAX_PATH, L'\0');
  for (int tries = 0; tries < 2; ++tries) {
    DWORD n = SearchPathW(nullptr, w.c_str(), L".exe", static_cast<DWORD>(buf.size()), buf.data(), nullptr);
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return fs::path(buf);
    }
    buf.resize(n);
  }
  return std::nullopt;
}

}  // namespace platform
