// Per-user folders of the platform.
#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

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

// The per-user base folders: configuration, data and caches. On Linux $XDG_CONFIG_HOME,
// $XDG_DATA_HOME and $XDG_CACHE_HOME where set, else ~/.config, ~/.local/share and ~/.cache; on
// Windows roaming application data for configuration, local application data for the others.
enum class BaseDir { config, data, cache };
std::filesystem::path baseDir(BaseDir which);

// The user's own folder "Pictures", "Videos", "Desktop" or "Documents": on Linux the XDG user
// directories ("user-dirs.dirs" in the configuration folder), on Windows the shell's known
// folders. nullopt for another name, when none is set, or when it is switched off (set to home).
std::optional<std::filesystem::path> userFolder(std::string_view name);
}  // namespace platform
