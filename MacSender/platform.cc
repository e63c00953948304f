/*
 * Keeps the receiver's address in a text file under "Pelorin for Mac" next to the settings folder,
 * falling back to the home folder.
 */
#include "MacSender/platform.h"

#include "common/fsutil.h"
#include "common/platform/paths.h"

namespace mac {

namespace {

// Uses the settings folder's parent, so with XDG_CONFIG_HOME set the file lands in that
// directory's "Pelorin for Mac".
std::filesystem::path addressFile() {
  auto settings = platform::settingsDir();
  auto base = settings ? settings->parent_path() : platform::homeDir();
  return base / "Pelorin for Mac" / "address.txt";
}

}  // namespace

std::optional<std::string> readAddressFile() {
  // Trimmed, so the newline added when writing is not part of the address read back.
  return readFileText(addressFile()).transform([](std::string s) { return trimSpace(s); });
}

void writeAddressFile(const std::string& address) {
  (void)makeDirs(addressFile().parent_path());
  (void)writeFileAtomic(addressFile(), address + "\n", std::filesystem::perms(0644));
}

}  // namespace mac
