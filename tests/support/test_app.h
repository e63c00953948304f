// A receiver App on a temporary home with a FakeClock and fake platform seams, for unit tests.
#pragma once
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/fsutil.h"
#include "pc/app.h"
#include "pc/place.h"
#include "tests/support/temp_dir.h"

struct TestApp {
  TempDir dir;
  FakeClock clock;
  std::optional<uint64_t> free = std::nullopt;  // nullopt: the system did not answer
  std::vector<std::string> opened;              // URLs and folders the app asked to open
  std::string picked;                           // what the fake folder dialog answers
  std::atomic<int> exitCode{-1};
  std::unique_ptr<App> app;

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path settings() const { return dir.path() / "home" / ".config" / "Haverly"; }

  TestApp() {
    std::filesystem::create_directories(home());
    Platform p;
    p.settingsDir = [this] { return std::optional(settings()); };
    p.homeDir = [this] { return home(); };
    p.openURL = [this](const std::string& u) -> Result<void> {
      opened.push_back(u);
      return {};
    };
    p.chooseFolder = [this](const std::string&) -> Result<std::string> { return picked; };
    p.openInFileManager = [this](const std::filesystem::path& f) -> Result<void> {
      opened.push_back(toUtf8(f));
      return {};
    };
    p.bringFolderToFront = [](const std::string&) {};
    p.freeSpace = [this](const std::filesystem::path&) { return free; };
    p.exit = [this](int code) { exitCode = code; };
    p.hostName = [] { return std::string("testbox"); };
    app = std::make_unique<App>(clock, std::move(p));
    app->log.console = false;
    std::lock_guard lock(app->state.mu);
    setPlace(*app, "");
  }
  ~TestApp() {
    if (app) app->log.drain();
  }

  const Place& place() const { return *app->places.get(); }
};
