// The old-computer route: the short address, the "/c/CODE/" route with its page, "check", "one",
// the upload requests and the two carried sender programs. The code lock (CodeCounts::mu) guards
// only the wrong-code counts and is never held with another lock.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/routes.h"

struct App;

struct CodeCounts {
  std::mutex mu;  // the code lock
  std::map<std::string, int> wrong;  // client address -> wrong codes sent; only ever grows
};

inline constexpr int kWrongCodeLimit = 20;
inline constexpr size_t kCheckBodyLimit = 16'777'216;
inline constexpr size_t kLogBodyLimit = 2000;

// The short address "/123456": on to "/c/123456/" with the right code; false for any other path.
bool shortAddress(App& app, http::Request& req, http::Response& res);
// The old-computer route "/c/CODE/…": a table of its own behind the code check.
void addComputerRoute(App& app, http::RouteTable& routes);

// Whether code is the computer code for this client; counts and logs a wrong one.
bool codeOK(App& app, const std::string& client, std::string_view code);

void pcCheck(App& app, http::Request& req, http::Response& res);
void pcOne(App& app, http::Request& req, http::Response& res);

// The carried Mac archive with its bundle folder renamed to carry the address the request came
// through; the carried archive itself for host names, other IPv6 addresses and on any failure.
std::string namedMacHelper(std::string_view archive, std::string_view host, std::string_view code);

// The carried sender programs; empty when this receiver was built without them.
std::string_view carriedWindowsHelper();
std::string_view carriedMacHelper();
// Whether the carried Mac bundle's program can run on a Mac (a Mach-O file).
bool macHelperRunsOnMac(std::string_view archive);
