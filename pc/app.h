// Everything the receiver's handlers share, wired together once by main. Tests build one with
// fakes in the platform seams and a FakeClock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "pc/actions.h"
#include "pc/away.h"
#include "pc/computer.h"
#include "pc/direct.h"
#include "pc/dupes.h"
#include "pc/eventlog.h"
#include "pc/firewall.h"
#include "pc/library.h"
#include "pc/place.h"
#include "pc/state.h"

// The platform as the receiver uses it; main fills it with the real thing.
struct Platform {
  std::function<std::optional<std::filesystem::path>()> settingsDir;
  std::function<std::filesystem::path()> homeDir;
  std::function<Result<void>(const std::string&)> openURL;
  std::function<Result<std::string>(const std::string&)> chooseFolder;
  std::function<Result<void>(const std::filesystem::path&)> openInFileManager;
  std::function<void(const std::string&)> bringFolderToFront;
  std::function<std::optional<uint64_t>(const std::filesystem::path&)> freeSpace;
  std::function<void(int)> exit;
  std::function<std::string()> hostName;
  // Library actions; when empty, the platform's own (pc/actions.h).
  std::function<Result<void>(const std::filesystem::path&)> openFile;
  std::function<void(const std::filesystem::path&)> showInFolder;
  std::function<Result<void>(const std::vector<std::filesystem::path>&)> toRecycleBin;
};

Platform realPlatform();

struct App {
  explicit App(Clock& c, Platform p)
      : clock(c), platform(std::move(p)), log(c, places, [this] { return platform.settingsDir(); }) {}
  App(const App&) = delete;

  Clock& clock;
  Platform platform;
  PlaceStore places;
  EventLog log;
  State state;
  DupeIndex index;
  FirewallState firewall;
  CodeCounts codes;
  AwayState away;
  DirectState direct;
  ThumbHelper thumbs;
  ActionState act;

  // Settled at start-up, read-only afterwards.
  std::string token;
  std::string code;
  std::string lan = "127.0.0.1";
  int port = 0;
  std::string phoneURL;
  std::string pcURL;
  std::string windowURL;
};
