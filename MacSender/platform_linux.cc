// The Mac sender off the Mac: no Photos library, the freedesktop Trash, a logind sleep
// inhibitor, zenity or kdialog for the folder, and the window in a browser.
#include "MacSender/platform.h"
#include "MacSender/where_from.h"
#include "common/fsutil.h"
#include "common/platform/child.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/platform/trash.h"

namespace mac {

namespace fs = std::filesystem;

namespace {

class NoPhotoLibrary : public PhotoLibrary {
 public:
  bool available() const override { return false; }
  bool askAccess() override { return false; }
  std::vector<PhotoAsset> assets() override { return {}; }
  Result<void> exportResource(const PhotoResource&, const fs::path&) override {
    return fail("there is no Photos library here");
  }
  Result<int> deleteAssets(const std::vector<std::string>&) override {
    return fail("there is no Photos library here");
  }
  fs::path tempDir() override {
    std::error_code ec;
    return fs::temp_directory_path(ec);
  }
};

class LinuxPlatform : public MacPlatform {
 public:
  LinuxPlatform(fs::path bundle, fs::path home) : bundle_(std::move(bundle)), home_(std::move(home)) {}

  PhotoLibrary* photos() override { return &photos_; }

  std::optional<std::string> foundAddress() override { return WhereFrom::address(bundle_, home_); }

  std::optional<std::string> loadAddress() override { return readAddressFile(); }
  void saveAddress(const std::string& address) override { writeAddressFile(address); }

  // A logind sleep inhibitor, held by a child for as long as the returned value lives and never
  // longer than this process: the child's program ends when its input does.
  std::shared_ptr<void> stayAwake(const std::string& reason) override {
    auto exe = platform::findOnPath("systemd-inhibit");
    if (!exe) return nullptr;
    platform::Child::Options o;
    o.argv = {exe->string(), "--what=sleep:idle", "--who=Pelorin for Mac", "--why=" + reason, "--mode=block", "cat"};
    o.pipeOut = false;  // its input is the pipe it waits on
    auto child = platform::Child::start(o);
    if (!child) return nullptr;
    return std::shared_ptr<platform::Child>(std::move(*child));  // ending it closes its input and reaps it
  }

  Result<void> trash(const fs::path& file) override {
    return platform::moveToTrash(file, platform::baseDir(platform::BaseDir::data), realClock().now());
  }

  std::optional<fs::path> chooseFolder() override {
    auto r = platform::chooseFolder("Choose the folder to move to your new computer");
    if (!r || r->empty()) return std::nullopt;
    return fromUtf8(*r);
  }

  Result<void> openWindow(const std::string& url) override { return platform::openURL(url); }

 private:
  fs::path bundle_, home_;
  NoPhotoLibrary photos_;
};

}  // namespace

std::unique_ptr<MacPlatform> systemPlatform(const fs::path& bundle, const fs::path& home) {
  return std::make_unique<LinuxPlatform>(bundle, home);
}

}  // namespace mac
