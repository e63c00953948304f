// Per-user folders of the platform.
#pragma once
#include <filesystem>
#include <optional>

namespace platform {
// The settings folder "Haverly" (roaming application data on Windows, XDG config on Linux);
// nullopt when it cannot be determined.
std::optional<std::filesystem::path> settingsDir();
// The user's profile (home) folder.
std::filesystem::path homeDir();
// The per-user cache folder of the product ("Pelorin" under local application data / XDG cache).
std::filesystem::path cacheDir();
// The running executable, when the system tells it.
std::optional<std::filesystem::path> executablePath();
}  // namespace platform
