// The sender on Windows: known folders from the shell, the Windows Forms folder dialog, an Edge
// application window, the download's Zone.Identifier stream, the Recycle Bin through
// PowerShell, and SHA-256 from the system (CNG), so the program needs no crypto library.
#include "common/platform/win32.h"  // windows.h before the other system headers

#include <bcrypt.h>
#include <shlobj.h>

#include <fstream>

#include "common/crypto.h"
#include "common/file.h"
#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/win32.h"
#include "wendrel/address.h"
#include "wendrel/platform.h"

namespace wendrel {

namespace fs = std::filesystem;

namespace {

class WindowsPlatform : public SystemSenderPlatform {
 public:
  std::string addressFromDownload() override {
    auto exe = platform::executablePath();
    if (!exe) return "";
    // Opens the NTFS alternate data stream of the running executable by appending
    // ":Zone.Identifier" to its native wide path. When there is no such stream the open fails and
    // "" is returned.
    std::ifstream in(fs::path(exe->native() + L":Zone.Identifier"), std::ios::binary);
    if (!in) return "";
    // Reads the whole stream into memory; addressFromZone picks the address out of that text.
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return addressFromZone(text);
  }

  std::optional<fs::path> addressFile() override {
    auto appData = win::env(L"AppData");
    // An unset or empty AppData gives no address file, so startUp skips reading it and apiConnect
    // skips writing it.
    if (!appData || appData->empty()) return std::nullopt;
    return fromUtf8(*appData) / "Pelorin" / "old-pc-address.txt";
  }

  void recycle(const std::vector<fs::path>& paths) override { (void)win::toRecycleBin(paths); }

  // Hashes the file with the system's CNG SHA-256 provider in 1 MiB reads. out starts as a "read"
  // failure and becomes a value only when BCryptFinishHash succeeds at end of file, so a read
  // error or a failed finish is returned as an error.
  Result<std::string> fileSha256(const fs::path& path) override {
    auto f = File::open(path, File::Mode::Read);
    if (!f) return std::unexpected(f.error());
    BCRYPT_ALG_HANDLE alg = nullptr;
    BCRYPT_HASH_HANDLE hash = nullptr;
    // CNG calls return an NTSTATUS, and negative values are failures. When the hash object cannot
    // be created, the provider opened just before is closed before returning.
    if (BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0) < 0) return fail("no SHA-256");
    if (BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0) < 0) {
      BCryptCloseAlgorithmProvider(alg, 0);
      return fail("no SHA-256");
    }
    std::string buf(1 << 20, '\0');
    int64_t off = 0;
    Result<std::string> out = fail("read");
    for (;;) {
      // Reads at an explicit offset, and a zero-byte read marks end of file. Example: a 2.5 MiB
      // file takes reads of 1 MiB, 1 MiB, 0.5 MiB and then 0.
      auto got = (*f)->pread(buf.data(), buf.size(), off);
      if (!got) {
        out = std::unexpected(got.error());
        break;
      }
      if (*got == 0) {
        unsigned char md[32];
        if (BCryptFinishHash(hash, md, sizeof md, 0) >= 0)
          out = hexLower(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
        break;
      }
      // A read returns at most buf.size(), 1 MiB, so the cast to ULONG cannot overflow.
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(buf.data()), static_cast<ULONG>(*got), 0);
      off += static_cast<int64_t>(*got);
    }
    // Both handles are released once on every path out of the loop, after out has been set.
    BCryptDestroyHash(hash);
    BCryptCloseAlgorithmProvider(alg, 0);
    return out;
  }
};

}  // namespace

std::unique_ptr<SenderPlatform> realSenderPlatform() { return std::make_unique<WindowsPlatform>(); }

}  // namespace wendrel
