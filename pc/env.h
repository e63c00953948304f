// What the receiver asks of the platform, in one place: its folders and name, the desktop (a
// browser window, the folder dialog, the file manager, opening a file, the bin), the firewall and
// the end of the process. main passes the real one; unit tests a fake (tests/support/fake_env.h).
// Nothing here waits for a window or a program the person may keep open.
#pragma once
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

class Env {
 public:
  virtual ~Env() = default;

  // The settings folder "Haverly"; nullopt when it cannot be determined.
  virtual std::optional<std::filesystem::path> settingsDir() = 0;
  // The user's profile (home) folder.
  virtual std::filesystem::path homeDir() = 0;
  // This computer's name as the person knows it.
  virtual std::string hostName() = 0;
  // Bytes free for this user on the drive of path; nullopt when the system did not answer.
  virtual std::optional<uint64_t> freeSpace(const std::filesystem::path& path) = 0;

  // Opens a URL in a browser application window.
  virtual Result<void> openURL(const std::string& url) = 0;
  // The folder the person picked in the system's folder dialog; empty when cancelled.
  virtual Result<std::string> chooseFolder(const std::string& prompt) = 0;
  // Opens a folder in the file manager and then brings its window to the front.
  virtual Result<void> openFolder(const std::filesystem::path& folder) = 0;
  // Opens a file with its default application.
  virtual Result<void> openFile(const std::filesystem::path& file) = 0;
  // Shows the file selected in the file manager (or at least its folder).
  virtual void showInFolder(const std::filesystem::path& file) = 0;
  // Sends the files to the system's bin; the last error, if any.
  virtual Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths) = 0;

  // The firewall check: its output holds "NEED" when the rules keep phones out.
  virtual Result<std::string> checkFirewall() = 0;
  // The elevated repair (a consent prompt may show); its exit status, 0 when it worked.
  virtual Result<int> repairFirewall() = 0;

  // Ends the process with code, output flushed.
  virtual void exit(int code) = 0;
};

// The platform this process runs on, its firewall asked about the standard port. Its destructor
// waits for the helpers it started (raising a folder's window, showing a file), each short.
std::unique_ptr<Env> newRealEnv(int standardPort);
