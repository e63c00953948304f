/*
 * Checks the Linux folder rules by setting HOME and the XDG variables through EnvVar objects, one
 * set per case. The base-folder table covers unset, empty and set variables; the user-dirs table
 * writes a fresh file for each row and compares what userFolder answers.
 */
#include "common/platform/paths.h"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <string>

#include "tests/support/env_var.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

TEST(Paths, BaseFoldersFollowTheXdgVariablesElseHome) {
  // A fixed HOME makes every fallback path predictable.
  EnvVar home("HOME", "/home/n");
  struct Row {
    BaseDir which;
    const char* var;
    std::optional<std::string> value;
    fs::path want;
  } rows[] = {
      {BaseDir::config, "XDG_CONFIG_HOME", std::nullopt, "/home/n/.config"},
      {BaseDir::config, "XDG_CONFIG_HOME", "", "/home/n/.config"},
      {BaseDir::config, "XDG_CONFIG_HOME", "/etc/n", "/etc/n"},
      {BaseDir::data, "XDG_DATA_HOME", std::nullopt, "/home/n/.local/share"},
      {BaseDir::data, "XDG_DATA_HOME", "/d", "/d"},
      {BaseDir::cache, "XDG_CACHE_HOME", std::nullopt, "/home/n/.cache"},
      {BaseDir::cache, "XDG_CACHE_HOME", "/c", "/c"},
  };
  for (const auto& r : rows) {
    // This EnvVar lives for one loop pass only, so each row sees just its own variable.
    EnvVar v(r.var, r.value);
    EXPECT_EQ(baseDir(r.which), r.want) << r.var << "=" << r.value.value_or("(unset)");
  }
  {
    EnvVar c("XDG_CONFIG_HOME", std::nullopt), x("XDG_CACHE_HOME", "/c");
    EXPECT_EQ(settingsDir(), fs::path("/home/n/.config/Haverly"));
    EXPECT_EQ(cacheDir(), fs::path("/c/Pelorin"));
    // Unsetting HOME while XDG_CONFIG_HOME is also unset leaves settingsDir nothing to build on.
    EnvVar noHome("HOME", std::nullopt);
    EXPECT_EQ(settingsDir(), std::nullopt);
  }
}

TEST(Paths, UserFoldersFromUserDirs) {
  // The process id in the name keeps concurrent runs from sharing a folder.
  fs::path t = fs::temp_directory_path() / ("pelorin-paths-" + std::to_string(::getpid()));
  fs::create_directories(t / "config");
  EnvVar home("HOME", (t / "home").string()), config("XDG_CONFIG_HOME", (t / "config").string());
  // Runs before any file is written, so the missing-file path answers nullopt.
  EXPECT_EQ(userFolder("Pictures"), std::nullopt);  // no user-dirs.dirs
  struct Row {
    const char* line;
    const char* name;
    std::optional<fs::path> want;
  } rows[] = {
      {"XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"", "Desktop", t / "home" / "Schreibtisch"},
      {"  XDG_PICTURES_DIR=\"/srv/Bilder\"  ", "Pictures", fs::path("/srv/Bilder")},
      {"XDG_VIDEOS_DIR=/srv/Filme", "Videos", fs::path("/srv/Filme")},
      {"XDG_VIDEOS_DIR=\"$HOME/\"", "Videos", std::nullopt},  // the home folder itself: switched off
      {"XDG_DOCUMENTS_DIR=\"$HOME\"", "Documents", std::nullopt},
      {"XDG_DOCUMENTS_DIR=\"relative/Docs\"", "Documents", std::nullopt},  // not a full path
      {"XDG_MUSIC_DIR=\"$HOME/Music\"", "Music", std::nullopt},  // not one of ours
      {"XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"", "Downloads", std::nullopt},
      {"XDG_PICTURESX_DIR=\"/srv/x\"", "Pictures", std::nullopt},  // another key that starts alike
  };
  for (const auto& r : rows) {
    // A comment line and an unrelated key come first, so each row's line is found only after the
    // parser skips others.
    std::ofstream(t / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                     << "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n"
                                                     << r.line << "\n";
    EXPECT_EQ(userFolder(r.name), r.want) << r.line;
  }
  // Removes the temporary home and configuration folders.
  fs::remove_all(t);
}

}  // namespace
}  // namespace platform
