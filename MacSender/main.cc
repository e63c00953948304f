// Pelorin for Mac: the command-line modes, else the window on a page of its own.
#include <cstdio>
#include <iostream>
#include <thread>

#include "MacSender/entry.h"
#include "MacSender/mover.h"
#include "MacSender/platform.h"
#include "MacSender/where_from.h"
#include "MacSender/window.h"
#include "common/http_server.h"
#include "common/platform/paths.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto exe = platform::executablePath().value_or(std::filesystem::absolute(argv[0]));
  mac::EntryEnv env;
  env.client = http::makeHttpClient({.connectionsPerHost = 8});
  env.bundle = mac::WhereFrom::bundleOf(exe);
  env.home = platform::homeDir();
  if (auto code = mac::Entry::main(args, env, std::cout)) return *code;

  auto sys = mac::systemPlatform(env.bundle, env.home);
  mac::Mover mover(*sys, env.client);

  auto server = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
  if (!server) {
    std::fprintf(stderr, "Pelorin for Mac: cannot open its window: %s\n", server.error().text.c_str());
    return 1;
  }
  mac::Window window(mover, {.home = env.home, .pickFolder = [&] { return sys->chooseFolder(); }});
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  std::printf("window: %s\n", url.c_str());
  std::fflush(stdout);
  std::jthread serving([&] { (*server)->serve([&](http::Request& q, http::Response& r) { window.handle(q, r); }); });
  (void)sys->openWindow(url);
  // The window is a page: when it has gone (no poll for two minutes) and nothing runs, so do we.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (window.idle() && window.sinceSeen() > std::chrono::minutes(2)) std::_Exit(0);
  }
}
