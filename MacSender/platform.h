// What the Mac sender asks of the computer it runs on: the Photos library, the receiver's
// address (found from the download, or saved by the last connection), staying awake during a
// send, the Trash, the folder dialog and the window. One real implementation per platform
// (platform_mac.mm; platform_linux.cc elsewhere); tests use a fake.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "MacSender/photo_library.h"
#include "common/error.h"

namespace mac {

class MacPlatform {
 public:
  virtual ~MacPlatform() = default;
  // The Photos library; nullptr where the sender has none at all.
  virtual PhotoLibrary* photos() = 0;
  // The receiver's address found without typing (the bundle's name, the download records).
  virtual std::optional<std::string> foundAddress() = 0;
  // The address saved by the last connection ("address.txt" in "Pelorin for Mac").
  virtual std::optional<std::string> loadAddress() = 0;
  virtual void saveAddress(const std::string& address) = 0;
  // Keeps the computer from sleeping while the returned value lives (a send); nothing where the
  // system offers no way.
  virtual std::shared_ptr<void> stayAwake(const std::string& reason) = 0;
  // Moves a file to the Trash.
  virtual Result<void> trash(const std::filesystem::path& file) = 0;
  // The folder picked in the system's dialog; nothing when cancelled.
  virtual std::optional<std::filesystem::path> chooseFolder() = 0;
  // Shows the window's page: a Chromium-family app window where there is one, else the default
  // browser (on a Mac, through "open").
  virtual Result<void> openWindow(const std::string& url) = 0;
};

// The address file both implementations keep: "address.txt" in "Pelorin for Mac" beside the
// settings folder.
std::optional<std::string> readAddressFile();
void writeAddressFile(const std::string& address);

// The system's own, for the program running from bundle with the user's home folder home.
std::unique_ptr<MacPlatform> systemPlatform(const std::filesystem::path& bundle, const std::filesystem::path& home);

}  // namespace mac
