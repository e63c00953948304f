// pelorin-away --state FILE pair PHONE-ADDRESS-OR-INVITE-LINK [--name NAME]
// pelorin-away --state FILE direct
// pelorin-away --state FILE send [--direct] FILE...
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/away_client.h"

namespace {
// Files sent side by side; each sends its pieces one after another.
constexpr size_t kFilesAtOnce = 6;

// Exit code 2 marks a usage error, apart from the 1 used for failures.
int usage() {
  std::fprintf(stderr,
               "usage: pelorin-away --state FILE pair PHONE-ADDRESS-OR-INVITE-LINK [--name NAME]\n"
               "       pelorin-away --state FILE direct\n"
               "       pelorin-away --state FILE send [--direct] FILE...\n");
  return 2;
}

// A refusal from the computer or relay goes to stdout with exit 1, while transport and local
// errors go to stderr.
int refusedBy(const std::string& text) {
  std::printf("%s\n", text.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --state must come first and the command third; everything after it is the command's own
  // arguments.
  if (args.size() < 3 || args[0] != "--state") return usage();
  std::string stateFile = args[1], command = args[2];
  std::vector<std::string> rest(args.begin() + 3, args.end());
  // A missing state file gives a fresh identity, so pair works on a first run while other commands
  // then fail as not paired.
  auto me = awayclient::loadIdentity(stateFile);
  if (!me) {
    std::fprintf(stderr, "pelorin-away: %s\n", me.error().text.c_str());
    return 1;
  }
  http::ClientOptions opt;
  opt.alpn = "http/1.1";
  // PELORIN_RELAY_CA, when set and not empty, names a CA file for the HTTP client.
  if (const char* ca = std::getenv("PELORIN_RELAY_CA"); ca && *ca) opt.caFile = ca;
  auto http = http::makeHttpClient(opt);
  awayclient::Client client(*me, *http);

  if (command == "pair") {
    std::string target, name = "pelorin-away";
    for (size_t i = 0; i < rest.size(); ++i) {
      // --name takes the following argument; a single other argument is the target, and a second
      // one is a usage error.
      if (rest[i] == "--name" && i + 1 < rest.size()) name = rest[++i];
      else if (target.empty()) target = rest[i];
      else return usage();
    }
    if (target.empty()) return usage();
    auto r = client.pair(target, name);
    if (!r) return std::fprintf(stderr, "pelorin-away: %s\n", r.error().text.c_str()), 1;
    if (r->status != 200) return refusedBy(r->text);
    // The state is written only after a 200 pairing answer, so a refused pairing leaves the file
    // as it was.
    if (auto s = awayclient::saveIdentity(stateFile, *me); !s) return std::fprintf(stderr, "pelorin-away: %s\n", s.error().text.c_str()), 1;
    std::printf("paired with %s\n", me->computer.c_str());
    return 0;
  }
  if (command == "direct") {
    if (!rest.empty()) return usage();
    auto r = client.call("POST", "/direct", "");
    if (!r) return std::fprintf(stderr, "pelorin-away: %s\n", r.error().text.c_str()), 1;
    if (r->status != 200) return refusedBy(r->text);
    auto j = nlohmann::json::parse(r->text, nullptr, false);
    // The learnt list is replaced, not merged; an answer without an addrs array leaves it empty.
    me->direct.clear();
    if (j.is_object() && j["addrs"].is_array())
      for (auto& a : j["addrs"]) me->direct.push_back(a);
    (void)awayclient::saveIdentity(stateFile, *me);
    for (auto& a : me->direct) std::printf("%s\n", a.c_str());
    // The computer's note is shown only when it gave no address.
    if (me->direct.empty() && j.is_object()) std::printf("no free route: %s\n", j.value("note", "").c_str());
    return 0;
  }
  if (command == "send") {
    bool direct = !rest.empty() && rest[0] == "--direct";
    if (direct) rest.erase(rest.begin());
    if (rest.empty()) return usage();
    std::string addr;
    if (direct) {
      // Only the first learnt address is used.
      if (me->direct.empty()) return std::fprintf(stderr, "pelorin-away: no free-route address: run pelorin-away direct\n"), 1;
      addr = me->direct.front();
    }
    // Several files travel at once, as the phone page keeps several pieces in flight: each
    // request waits on the round trip through the relay, and the others fill that time. A line
    // is printed as each file arrives; after a failure no further file is begun.
    std::mutex mu;
    // next is the index of the next file to begin and failed the first error; both are read and
    // written only under mu.
    size_t next = 0;
    std::optional<Error> failed;
    auto worker = [&] {
      for (;;) {
        size_t i;
        {
          std::lock_guard l(mu);
          if (failed || next == rest.size()) return;
          i = next++;
        }
        auto line = client.sendFile(rest[i], addr);
        std::lock_guard l(mu);
        if (!line) {
          // Only the first error is kept; continuing makes this worker return at the top, since
          // failed is now set.
          if (!failed) failed = line.error();
          continue;
        }
        // Printing under the lock keeps lines from different files from interleaving.
        std::printf("%s\n", line->c_str());
        std::fflush(stdout);
      }
    };
    {
      std::vector<std::jthread> workers;
      // At most kFilesAtOnce threads, fewer when there are fewer files; the jthreads join at the
      // end of this block, so failed is read only after every worker has finished.
      for (size_t k = 0; k < std::min(kFilesAtOnce, rest.size()); ++k) workers.emplace_back(worker);
    }
    if (failed) {
      // A refusal from sendFile is printed like any other refusal, on stdout.
      if (failed->kind == ErrorKind::Refused) return refusedBy(failed->text);
      std::fprintf(stderr, "pelorin-away: %s\n", failed->text.c_str());
      return 1;
    }
    return 0;
  }
  return usage();
}
