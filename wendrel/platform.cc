/*
 * Implements the folder, dialog and window calls that both platforms share by passing each one on
 * to the common platform layer. The Linux and Windows subclasses add the download record, the
 * address file, recycling and hashing.
 */
#include "wendrel/platform.h"

#include "common/fsutil.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"

namespace wendrel {

std::filesystem::path SystemSenderPlatform::home() { return platform::homeDir(); }

std::string SystemSenderPlatform::knownFolder(const std::string& name) {
  auto p = platform::userFolder(name);
  // A folder the platform cannot place comes back as an empty optional and is returned as "".
  // apiAdd then falls back to the folder of that name under home.
  return p ? toUtf8(*p) : "";
}

Result<std::string> SystemSenderPlatform::chooseFolder() {
  return platform::chooseFolder("Choose a folder to move to the new computer");
}

void SystemSenderPlatform::openWindow(const std::string& url) { (void)platform::openURL(url, {900, 820}); }

}  // namespace wendrel
