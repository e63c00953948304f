// Off the Mac there is no Photos library; the Trash is the freedesktop Trash.

#include <cstdlib>

#include "MacSender/photo_library.h"
#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/trash.h"

namespace mac {

namespace fs = std::filesystem;

namespace {

// Stands in for the Photos library where there is none: it reports no library, refuses access,
// lists nothing, and fails every export and deletion with the same text.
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
  Result<void> trash(const fs::path& file) override {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    fs::path dataHome = xdg && *xdg ? fs::path(xdg) : platform::homeDir() / ".local" / "share";
    return freedesktopTrash(file, dataHome, realClock().now());
  }
  fs::path tempDir() override {
    std::error_code ec;
    // The error code keeps a missing temp directory from throwing; an empty path comes back
    // instead.
    return fs::temp_directory_path(ec);
  }
};

}  // namespace

// Moves the file into the Trash under the given data home, stamped with now, through the shared
// platform helper.
Result<void> freedesktopTrash(const fs::path& file, const fs::path& dataHome, TimePoint now) {
  return platform::moveToTrash(file, dataHome, now);
}

std::unique_ptr<PhotoLibrary> systemPhotoLibrary() { return std::make_unique<NoPhotoLibrary>(); }

}  // namespace mac
