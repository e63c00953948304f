// Pelorin for Mac: the command-line modes, else the window on a page of its own.
#include <cstdio>
#include <iostream>
#include <thread>

#include "MacSender/entry.h"
#include "MacSender/mover.h"
#include "MacSender/photo_library.h"
#include "MacSender/where_from.h"
#include "MacSender/window.h"
#include "common/fsutil.h"
#include "common/http_server.h"
#include "common/platform/desktop.h"
#include "common/platform/paths.h"

namespace {

std::filesystem::path addressFile() {
  auto settings = platform::settingsDir();
  auto base = settings ? settings->parent_path() : platform::homeDir();
  return base / "Pelorin for Mac" / "address.txt";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto exe = platform::executablePath().value_or(std::filesystem::absolute(argv[0]));
  mac::EntryEnv env;
  env.client = http::makeHttpClient({.connectionsPerHost = 8});
  env.bundle = mac::WhereFrom::bundleOf(exe);
  env.home = platform::homeDir();
  if (auto code = mac::Entry::main(args, env, std::cout)) return *code;

  auto photos = mac::systemPhotoLibrary();
  mac::MoverEnv menv;
  menv.client = env.client;
  menv.photos = photos.get();
  menv.found = mac::WhereFrom::address(env.bundle, env.home);
  menv.loadAddress = [] { return readFileText(addressFile()).transform([](std::string s) { return trimSpace(s); }); };
  menv.saveAddress = [](const std::string& a) {
    (void)makeDirs(addressFile().parent_path());
    (void)writeFileAtomic(addressFile(), a + "\n", std::filesystem::perms(0644));
  };
  menv.stayAwake = mac::stayAwake;
  mac::Mover mover(std::move(menv));

  auto server = http::Server::listen(0, http::Server::Bind::LoopbackOnly);
  if (!server) {
    std::fprintf(stderr, "Pelorin for Mac: cannot open its window: %s\n", server.error().text.c_str());
    return 1;
  }
  mac::Window window(mover, {.home = env.home, .pickFolder = []() -> std::optional<std::filesystem::path> {
                               auto r = platform::chooseFolder("Choose the folder to move to your new computer");
                               if (!r || r->empty()) return std::nullopt;
                               return std::filesystem::path(fromUtf8(*r));
                             }});
  std::string url = "http://127.0.0.1:" + std::to_string((*server)->port()) + "/";
  std::printf("window: %s\n", url.c_str());
  std::fflush(stdout);
  std::jthread serving([&] { (*server)->serve([&](http::Request& q, http::Response& r) { window.handle(q, r); }); });
  (void)mac::openWindow(url);
  // The window is a page: when it has gone (no poll for two minutes) and nothing runs, so do we.
  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(5));
    if (window.idle() && window.sinceSeen() > std::chrono::minutes(2)) std::_Exit(0);
  }
}
