// Everything the receiver's handlers share, wired together once by main. Tests build one with
// a fake Env and a FakeClock.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/jobs.h"
#include "pc/library/actions.h"
#include "pc/away/away.h"
#include "pc/routes/computer.h"
#include "pc/routes/phone.h"
#include "pc/away/direct.h"
#include "pc/arrive/dupes.h"
#include "pc/env.h"
#include "pc/eventlog.h"
#include "pc/window/firewall.h"
#include "pc/library/library.h"
#include "pc/arrive/place.h"
#include "pc/settings.h"
#include "pc/state.h"

struct App {
  App(Clock& c, Env& e)
      : clock(c),
        env(e),
        log(c, [this] { return logFileIn(*places.get(), [this] { return env.settingsDir(); }); }),
        phoneRoutes(makePhoneRoutes(*this)) {}
  App(const App&) = delete;

  Clock& clock;
  Env& env;  // outlives the App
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
  Settings settings;  // what main read from the environment
  std::string token;
  std::string code;
  std::string lan = "127.0.0.1";
  int port = 0;
  std::string phoneURL;
  std::string pcURL;
  std::string windowURL;

  // The phone's own routes below the token (pc/routes/phone.h), built once: the phone route serves
  // them behind its token gate, and an away phone's opened request goes to them straight.
  const std::shared_ptr<const http::RouteTable> phoneRoutes;

  // The background work (the watch, the relay loop, the free route, tidy, library actions...).
  // Last: destroyed first, so every job has stopped before anything it uses goes.
  Jobs jobs;
};
