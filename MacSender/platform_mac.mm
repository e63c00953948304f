// The Mac sender on its own system: PhotoKit, the Trash through the file manager, staying awake
// through a process activity, and the window in the default browser.
#import <Foundation/Foundation.h>

#include "MacSender/platform.h"
#include "MacSender/where_from.h"
#include "common/fsutil.h"
#include "common/platform/desktop.h"
#include "common/platform/process.h"

namespace mac {

namespace fs = std::filesystem;

namespace {

std::string text(NSString* s) { return s ? std::string(s.UTF8String) : std::string(); }

class SystemPlatform : public MacPlatform {
 public:
  SystemPlatform(fs::path bundle, fs::path home)
      : bundle_(std::move(bundle)), home_(std::move(home)), photos_(systemPhotoLibrary()) {}

  PhotoLibrary* photos() override { return photos_.get(); }

  std::optional<std::string> foundAddress() override { return WhereFrom::address(bundle_, home_); }

  std::optional<std::string> loadAddress() override { return readAddressFile(); }
  void saveAddress(const std::string& address) override { writeAddressFile(address); }

  std::shared_ptr<void> stayAwake(const std::string& reason) override {
    // User-initiated: keeps the Mac from idle sleep until the activity ends.
    id<NSObject> activity =
        [[NSProcessInfo processInfo] beginActivityWithOptions:NSActivityUserInitiated
                                                       reason:[NSString stringWithUTF8String:reason.c_str()]];
    return std::shared_ptr<void>(static_cast<void*>(nullptr),
                                 [activity](void*) { [[NSProcessInfo processInfo] endActivity:activity]; });
  }

  Result<void> trash(const fs::path& file) override {
    NSError* error = nil;
    NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:file.c_str()]];
    if (![[NSFileManager defaultManager] trashItemAtURL:url resultingItemURL:nil error:&error])
      return fail(text(error.localizedDescription));
    return {};
  }

  std::optional<fs::path> chooseFolder() override {
    auto r = platform::chooseFolder("Choose the folder to move to your new computer");
    if (!r || r->empty()) return std::nullopt;
    return fromUtf8(*r);
  }

  Result<void> openWindow(const std::string& url) override { return platform::startProgram({"/usr/bin/open", url}); }

 private:
  fs::path bundle_, home_;
  std::unique_ptr<PhotoLibrary> photos_;
};

}  // namespace

std::unique_ptr<MacPlatform> systemPlatform(const fs::path& bundle, const fs::path& home) {
  return std::make_unique<SystemPlatform>(bundle, home);
}

}  // namespace mac
