// pelorin-away --state FILE pair PHONE-ADDRESS-OR-INVITE-LINK [--name NAME]
// pelorin-away --state FILE direct
// pelorin-away --state FILE send [--direct] FILE...
#include <cstdio>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "relay/away_client.h"

namespace {
int usage() {
  std::fprintf(stderr,
               "usage: pelorin-away --state FILE pair PHONE-ADDRESS-OR-INVITE-LINK [--name NAME]\n"
               "       pelorin-away --state FILE direct\n"
               "       pelorin-away --state FILE send [--direct] FILE...\n");
  return 2;
}

int refusedBy(const std::string& text) {
  std::printf("%s\n", text.c_str());
  return 1;
}
}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() < 3 || args[0] != "--state") return usage();
  std::string stateFile = args[1], command = args[2];
  std::vector<std::string> rest(args.begin() + 3, args.end());
  auto me = awayclient::loadIdentity(stateFile);
  if (!me) {
    std::fprintf(stderr, "pelorin-away: %s\n", me.error().text.c_str());
    return 1;
  }
  http::ClientOptions opt;
  opt.alpn = "http/1.1";
  if (const char* ca = std::getenv("PELORIN_RELAY_CA"); ca && *ca) opt.caFile = ca;
  auto http = http::makeHttpClient(opt);
  awayclient::Client client(*me, *http);

  if (command == "pair") {
    std::string target, name = "pelorin-away";
    for (size_t i = 0; i < rest.size(); ++i) {
      if (rest[i] == "--name" && i + 1 < rest.size()) name = rest[++i];
      else if (target.empty()) target = rest[i];
      else return usage();
    }
    if (target.empty()) return usage();
    auto r = client.pair(target, name);
    if (!r) return std::fprintf(stderr, "pelorin-away: %s\n", r.error().text.c_str()), 1;
    if (r->status != 200) return refusedBy(r->text);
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
    me->direct.clear();
    if (j.is_object() && j["addrs"].is_array())
      for (auto& a : j["addrs"]) me->direct.push_back(a);
    (void)awayclient::saveIdentity(stateFile, *me);
    for (auto& a : me->direct) std::printf("%s\n", a.c_str());
    if (me->direct.empty() && j.is_object()) std::printf("no free route: %s\n", j.value("note", "").c_str());
    return 0;
  }
  if (command == "send") {
    bool direct = !rest.empty() && rest[0] == "--direct";
    if (direct) rest.erase(rest.begin());
    if (rest.empty()) return usage();
    std::string addr;
    if (direct) {
      if (me->direct.empty()) return std::fprintf(stderr, "pelorin-away: no free-route address: run pelorin-away direct\n"), 1;
      addr = me->direct.front();
    }
    for (auto& f : rest) {
      auto line = client.sendFile(f, addr);
      if (!line) {
        if (line.error().kind == ErrorKind::Refused) return refusedBy(line.error().text);
        std::fprintf(stderr, "pelorin-away: %s\n", line.error().text.c_str());
        return 1;
      }
      std::printf("%s\n", line->c_str());
      std::fflush(stdout);
    }
    return 0;
  }
  return usage();
}
