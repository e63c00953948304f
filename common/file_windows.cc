#include <algorithm>

#include "common/file.h"
#include "common/fsutil.h"
#include "common/platform/win32.h"

namespace {
ErrorKind kindOf(DWORD err) {
  switch (err) {
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ErrorKind::NoSpace;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return ErrorKind::NotFound;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return ErrorKind::Exists;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_WRITE_PROTECT: return ErrorKind::Refused;
    case ERROR_FILE_TOO_LARGE: return ErrorKind::TooBig;
    default: return ErrorKind::Other;
  }
}

Error sysError() {
  DWORD err = GetLastError();
  return Error{win::errorText(err), kindOf(err)};
}

HANDLE h(void* p) { return static_cast<HANDLE>(p); }

OVERLAPPED at(int64_t offset) {
  OVERLAPPED o{};
  o.Offset = static_cast<DWORD>(static_cast<uint64_t>(offset) & 0xFFFFFFFFu);
  o.OffsetHigh = static_cast<DWORD>(static_cast<uint64_t>(offset) >> 32);
  return o;
}

// One ReadFile or WriteFile moves at most this much.
constexpr size_t kMaxIo = 1u << 30;
}  // namespace

Result<std::unique_ptr<File>> File::open(const std::filesystem::path& path, Mode mode, std::filesystem::perms) {
  // Sharing delete as well lets finish rename a ".partial" file while a late piece still holds it.
  DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
  DWORD access = GENERIC_READ | GENERIC_WRITE;
  DWORD disposition = CREATE_ALWAYS;
  switch (mode) {
    case Mode::Read:
      access = GENERIC_READ;
      disposition = OPEN_EXISTING;
      break;
    case Mode::ReadWriteTruncate: break;
    case Mode::CreateNew: disposition = CREATE_NEW; break;
    case Mode::Append:
      access = FILE_APPEND_DATA | SYNCHRONIZE;
      disposition = OPEN_ALWAYS;
      break;
  }
  // No security attributes: the handle is never inherited by child programs.
  HANDLE fh = CreateFileW(path.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (fh == INVALID_HANDLE_VALUE) {
    Error e = sysError();
    return std::unexpected(Error{"open " + toUtf8(path) + ": " + e.text, e.kind});
  }
  std::unique_ptr<File> f(new File());
  f->handle_ = fh;
  return f;
}

File::~File() {
  if (handle_) CloseHandle(h(handle_));
}

bool File::isOpen() const { return handle_ != nullptr; }

// Positioned I/O on a synchronous handle: the offset travels in the OVERLAPPED record, so
// pieces written from several threads never share a file pointer.
Result<size_t> File::pwrite(const void* data, size_t n, int64_t offset) {
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!WriteFile(h(handle_), data, static_cast<DWORD>(std::min(n, kMaxIo)), &done, &o)) return std::unexpected(sysError());
  return static_cast<size_t>(done);
}

Result<size_t> File::pread(void* data, size_t n, int64_t offset) {
  OVERLAPPED o = at(offset);
  DWORD done = 0;
  if (!ReadFile(h(handle_), data, static_cast<DWORD>(std::min(n, kMaxIo)), &done, &o)) {
    if (GetLastError() == ERROR_HANDLE_EOF) return size_t{0};
    return std::unexpected(sysError());
  }
  return static_cast<size_t>(done);
}

Result<void> File::append(std::string_view data) {
  while (!data.empty()) {
    DWORD done = 0;
    if (!WriteFile(h(handle_), data.data(), static_cast<DWORD>(std::min(data.size(), kMaxIo)), &done, nullptr))
      return std::unexpected(sysError());
    if (done == 0) return std::unexpected(Error{"short write"});
    data.remove_prefix(done);
  }
  return {};
}

Result<void> File::setLength(int64_t size) {
  // Claim the space now so a full drive shows up at start, not halfway through; a file system
  // that cannot reserve still gets its length below.
  FILE_ALLOCATION_INFO alloc{};
  alloc.AllocationSize.QuadPart = size;
  if (!SetFileInformationByHandle(h(handle_), FileAllocationInfo, &alloc, sizeof alloc) &&
      GetLastError() == ERROR_DISK_FULL)
    return std::unexpected(sysError());
  FILE_END_OF_FILE_INFO eof{};
  eof.EndOfFile.QuadPart = size;
  if (!SetFileInformationByHandle(h(handle_), FileEndOfFileInfo, &eof, sizeof eof)) return std::unexpected(sysError());
  return {};
}

// Windows has no call that starts writeback of a range without waiting; the cache manager's
// lazy writer does it by itself.
void File::startWriteback(int64_t, int64_t) {}

Result<void> File::sync() {
  if (!FlushFileBuffers(h(handle_))) return std::unexpected(sysError());
  return {};
}

// FlushFileBuffers is the only way to get the content on the drive; the rename after it writes
// through.
Result<void> File::syncForRename() { return sync(); }

Result<void> File::setTimesMs(int64_t ms) {
  // FILETIME counts 100-nanosecond steps from 1601; times it cannot hold are refused.
  constexpr int64_t kEpoch = 116444736000000000LL;
  if (ms < -kEpoch / 10000 || ms > (INT64_MAX - kEpoch) / 10000) return fail("time out of range");
  uint64_t ticks = static_cast<uint64_t>(ms * 10000 + kEpoch);
  FILETIME t;
  t.dwLowDateTime = static_cast<DWORD>(ticks & 0xFFFFFFFFu);
  t.dwHighDateTime = static_cast<DWORD>(ticks >> 32);
  if (!SetFileTime(h(handle_), nullptr, &t, &t)) return std::unexpected(sysError());
  return {};
}

Result<int64_t> File::size() {
  LARGE_INTEGER s{};
  if (!GetFileSizeEx(h(handle_), &s)) return std::unexpected(sysError());
  return static_cast<int64_t>(s.QuadPart);
}

Result<void> File::close() {
  if (!handle_) return {};
  BOOL ok = CloseHandle(h(handle_));
  handle_ = nullptr;
  if (!ok) return std::unexpected(sysError());
  return {};
}
