// A receiver App on a temporary home with a FakeClock and a FakeEnv, for unit tests.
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
#include "pc/arrive/place.h"
#include "tests/support/fake_env.h"
#include "tests/support/temp_dir.h"

struct TestApp {
  TempDir dir;
  FakeClock clock;
  FakeEnv env;
  std::optional<uint64_t>& free = env.free;         // nullopt: the system did not answer
  std::vector<std::string>& opened = env.opened;    // URLs and folders the app asked to open
  std::string& picked = env.picked;                 // what the fake folder dialog answers
  std::atomic<int>& exitCode = env.exitCode;
  std::unique_ptr<App> app;

  std::filesystem::path home() const { return dir.path() / "home"; }
  std::filesystem::path settings() const { return dir.path() / "home" / ".config" / "Haverly"; }

  TestApp() {
    std::filesystem::create_directories(home());
    env.settings = settings();
    env.home = home();
    app = std::make_unique<App>(clock, env);
    app->log.console = false;
    std::lock_guard lock(app->state.mu);
    setPlace(*app, "");
  }
  ~TestApp() {
    if (app) app->log.drain();
  }

  const Place& place() const { return *app->places.get(); }
};
