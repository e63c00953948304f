// Child processes on Windows: CreateProcessW with an explicit list of the handles a child
// inherits (its three standard handles, nothing else) and, by default, no window.
#include <algorithm>
#include <cwchar>
#include <mutex>

#include "common/fsutil.h"
#include "common/platform/child.h"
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

Error winError(std::string what, DWORD code) {
  ErrorKind kind = ErrorKind::Other;
  if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) kind = ErrorKind::NotFound;
  else if (code == ERROR_ACCESS_DENIED) kind = ErrorKind::Refused;
  else if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) kind = ErrorKind::Closed;
  return Error{what + ": " + win::errorText(code), kind};
}

bool makeInheritable(HANDLE h, bool on) {
  return !h || SetHandleInformation(h, HANDLE_FLAG_INHERIT, on ? HANDLE_FLAG_INHERIT : 0);
}

win::Handle nullDevice(DWORD access) {
  return win::Handle(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
}

// For a child's standard output or error (STD_OUTPUT_HANDLE, STD_ERROR_HANDLE): a copy of ours
// where we have one (a console or a redirected run), else NUL.
win::Handle ownStdHandle(DWORD which) {
  HANDLE mine = GetStdHandle(which);
  HANDLE dup = nullptr;
  if (mine && mine != INVALID_HANDLE_VALUE &&
      DuplicateHandle(GetCurrentProcess(), mine, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS))
    return win::Handle(dup);
  return nullDevice(GENERIC_WRITE);
}

struct Pipe {
  win::Handle read, write;
};

Result<Pipe> makePipe() {
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, nullptr, 0)) return std::unexpected(winError("pipe", GetLastError()));
  return Pipe{win::Handle(r), win::Handle(w)};
}

// Starts argv with exactly these three standard handles inherited.
Result<win::Handle> spawn(const Child::Options& o, HANDLE in, HANDLE out, HANDLE err) {
  if (o.argv.empty()) return fail("no program", ErrorKind::Invalid);
  std::wstring cmd = win::wide(commandLine(o.argv));
  std::wstring env = o.env.empty() ? std::wstring() : environmentBlock(o.env);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  HANDLE list[3];
  DWORD listed = 0;
  for (HANDLE h : {in, out, err})
    if (h && std::find(list, list + listed, h) == list + listed) list[listed++] = h;
  SIZE_T size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
  std::vector<char> attrBuf(size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
  if (InitializeProcThreadAttributeList(attrs, 1, 0, &size)) {
    if (UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, list, listed * sizeof(HANDLE), nullptr,
                                  nullptr))
      si.lpAttributeList = attrs;
    else
      DeleteProcThreadAttributeList(attrs);
  }

  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (o.noWindow) flags |= CREATE_NO_WINDOW;
  if (si.lpAttributeList) flags |= EXTENDED_STARTUPINFO_PRESENT;
  PROCESS_INFORMATION pi{};
  BOOL ok;
  DWORD code = 0;
  {
    std::lock_guard lock(spawnMu);
    for (HANDLE h : {in, out, err}) makeInheritable(h, true);
    ok = CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, TRUE, flags, env.empty() ? nullptr : env.data(),
                        nullptr, &si.StartupInfo, &pi);
    if (!ok) code = GetLastError();
    for (HANDLE h : {in, out, err}) makeInheritable(h, false);
  }
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return std::unexpected(winError("exec: \"" + o.argv[0] + "\"", code));
  CloseHandle(pi.hThread);
  return win::Handle(pi.hProcess);
}

class WinChild : public Child {
 public:
  WinChild(win::Handle process, win::Handle in, win::Handle out)
      : process_(std::move(process)), in_(std::move(in)), out_(std::move(out)), pid_(GetProcessId(process_.get())) {}
  ~WinChild() override {
    closeInput();
    out_.reset();
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) {
      TerminateProcess(process_.get(), 1);
      WaitForSingleObject(process_.get(), INFINITE);
    }
  }

  Result<void> writeLine(std::string_view line) override { return writeAll(std::string(line) + "\n"); }

  Result<void> writeAll(std::string_view data) override {
    std::lock_guard lock(inMu_);
    if (!in_) return fail("input closed", ErrorKind::Closed);
    size_t off = 0;
    while (off < data.size()) {
      DWORD n = 0;
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - off, 1u << 20));
      if (!WriteFile(in_.get(), data.data() + off, want, &n, nullptr)) return std::unexpected(winError("write", GetLastError()));
      off += n;
    }
    return {};
  }

  Result<std::string> readLine(std::chrono::milliseconds timeout) override {
    std::lock_guard lock(outMu_);
    auto until = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (auto line = takeLine(buf_, eof_)) return std::move(*line);
      // Anonymous pipes cannot wait with a time limit: look, read what is there, else nap.
      DWORD avail = 0;
      if (!out_ || !PeekNamedPipe(out_.get(), nullptr, 0, nullptr, &avail, nullptr)) {
        eof_ = true;
        continue;
      }
      if (avail > 0) {
        fill(avail);
        continue;
      }
      if (std::chrono::steady_clock::now() >= until)
        return fail("no line within " + std::to_string(timeout.count()) + " ms", ErrorKind::TimedOut);
      Sleep(5);
    }
  }

  Result<std::string> readAll() override {
    std::lock_guard lock(outMu_);
    while (!eof_) fill(64 * 1024);
    return std::exchange(buf_, std::string());
  }

  void closeInput() override {
    std::lock_guard lock(inMu_);
    in_.reset();
  }

  void kill() override { TerminateProcess(process_.get(), 1); }

  int wait() override {
    WaitForSingleObject(process_.get(), INFINITE);
    DWORD code = 0;
    return GetExitCodeProcess(process_.get(), &code) ? static_cast<int>(code) : -1;
  }

  std::optional<int> tryWait() override {
    if (WaitForSingleObject(process_.get(), 0) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    return GetExitCodeProcess(process_.get(), &code) ? static_cast<int>(code) : -1;
  }

  int pid() const override { return static_cast<int>(pid_); }

 private:
  void fill(DWORD want) {
    if (!out_) {
      eof_ = true;
      return;
    }
    std::string chunk(std::min<DWORD>(want, 64 * 1024), '\0');
    DWORD n = 0;
    if (!ReadFile(out_.get(), chunk.data(), static_cast<DWORD>(chunk.size()), &n, nullptr) || n == 0) {
      eof_ = true;
      return;
    }
    buf_.append(chunk.data(), n);
  }

  win::Handle process_;
  std::mutex inMu_, outMu_;
  win::Handle in_;   // guarded by inMu_
  win::Handle out_;  // read under outMu_
  DWORD pid_;
  std::string buf_;   // guarded by outMu_
  bool eof_ = false;  // guarded by outMu_
};

}  // namespace

Result<std::unique_ptr<Child>> Child::start(const Options& o) {
  Pipe in, out;
  win::Handle inNul, outNul;
  if (o.pipeIn) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    in = std::move(*p);
  } else {
    inNul = nullDevice(GENERIC_READ);
  }
  if (o.pipeOut) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    out = std::move(*p);
  } else {
    outNul = nullDevice(GENERIC_WRITE);
  }
  win::Handle err = o.quietErr ? nullDevice(GENERIC_WRITE) : ownStdHandle(STD_ERROR_HANDLE);
  auto process = spawn(o, o.pipeIn ? in.read.get() : inNul.get(), o.pipeOut ? out.write.get() : outNul.get(), err.get());
  // Our copies of the child's ends go, so that its end of output is seen as the pipe's end.
  in.read.reset();
  out.write.reset();
  if (!process) return std::unexpected(process.error());
  return std::unique_ptr<Child>(new WinChild(std::move(*process), std::move(in.write), std::move(out.read)));
}

Result<void> Child::startDetached(const Options& o, bool tiedToLife) {
  // A Windows process needs no reaping: its handle is closed and it lives on by itself.
  Pipe tie;
  win::Handle inNul;
  if (tiedToLife) {
    auto p = makePipe();
    if (!p) return std::unexpected(p.error());
    tie = std::move(*p);
  } else {
    inNul = nullDevice(GENERIC_READ);
  }
  win::Handle out = o.quietErr ? nullDevice(GENERIC_WRITE) : ownStdHandle(STD_OUTPUT_HANDLE);
  win::Handle err = o.quietErr ? nullDevice(GENERIC_WRITE) : ownStdHandle(STD_ERROR_HANDLE);
  auto process = spawn(o, tiedToLife ? tie.read.get() : inNul.get(), out.get(), err.get());
  if (!process) return std::unexpected(process.error());
  // The write end stays open on purpose until this process ends.
  if (tiedToLife) (void)tie.write.release();
  return {};
}

}  // namespace platform
