// The program's entry: command-line modes that check addresses or send a folder without the
// window, each printing one-line results; no mode: the window app.
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "common/clock.h"
#include "common/http_client.h"

namespace mac {

struct EntryEnv {
  std::shared_ptr<http::HttpClient> client;
  Clock* clock = &realClock();
  std::filesystem::path bundle;  // the running program's bundle
  std::filesystem::path home;
};

namespace FolderTest {
// Sends every file of folder to the receiver at `to`, one after another; 0 on success.
int run(const std::filesystem::path& folder, const std::string& to, const EntryEnv& env, std::ostream& out);
}

namespace Entry {
// Runs the first command-line mode that applies and gives its exit status; nothing when the
// arguments ask for the window. "--help" (or "-h") prints the usage first of all.
std::optional<int> main(const std::vector<std::string>& args, const EntryEnv& env, std::ostream& out);
}

}  // namespace mac
