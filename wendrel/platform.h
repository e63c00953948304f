// What the sender asks of the computer it runs on: known folders, the folder dialog, the window,
// where it was downloaded from, the address file, the recycle bin and file hashes. One real
// implementation per platform (platform_linux.cc, platform_windows.cc, sharing platform.cc);
// tests use a fake.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace wendrel {

class SenderPlatform {
 public:
  virtual ~SenderPlatform() = default;
  // The user's home (profile) folder.
  virtual std::filesystem::path home() = 0;
  // The real place of "Pictures", "Videos", "Desktop" or "Documents"; "" when unknown.
  virtual std::string knownFolder(const std::string& name) = 0;
  // The folder picked in the system's dialog; "" when cancelled.
  virtual Result<std::string> chooseFolder() = 0;
  // Opens the page in a browser application window without waiting.
  virtual void openWindow(const std::string& url) = 0;
  // The receiver's address from the record the browser kept beside this program's download.
  virtual std::string addressFromDownload() = 0;
  // "old-pc-address.txt" in the per-user configuration folder "Pelorin".
  virtual std::optional<std::filesystem::path> addressFile() = 0;
  // Moves the files to the system's recycle bin or trash, in order; a file that cannot be moved
  // stays where it is.
  virtual void recycle(const std::vector<std::filesystem::path>& paths) = 0;
  // The lower-case hex SHA-256 of a file's content.
  virtual Result<std::string> fileSha256(const std::filesystem::path& path) = 0;
};

// What the real implementations share: the home folder, the user's own folders, the folder
// dialog and the window, through the common platform layer.
class SystemSenderPlatform : public SenderPlatform {
 public:
  std::filesystem::path home() override;
  std::string knownFolder(const std::string& name) override;
  Result<std::string> chooseFolder() override;
  void openWindow(const std::string& url) override;
};

std::unique_ptr<SenderPlatform> realSenderPlatform();

}  // namespace wendrel
