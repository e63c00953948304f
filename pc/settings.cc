/*
 * Turns environment lookups into Settings. It starts from the struct's defaults and overwrites a
 * field only when its variable passes that field's check.
 */
#include "pc/settings.h"

#include <cstdlib>

#include "pc/away/away.h"

namespace {
// Null, empty, trailing characters such as "12x", and values of 0 or less all give nothing.
std::optional<long long> positive(const char* v) {
  if (!v || !*v) return std::nullopt;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  if (*end || n <= 0) return std::nullopt;
  return n;
}

std::string text(const char* v) { return v ? v : ""; }
}  // namespace

Settings readSettings(const std::function<const char*(const char*)>& get) {
  Settings s;
  if (const char* p = get("PELORIN_PORT"); p && *p) {
    int v = std::atoi(p);
    // Values such as "70000" or "0" keep the default 8765. atoi reads "12x" as 12.
    if (v > 0 && v < 65536) s.port = v;
  }
  s.testToken = text(get("AMBREL_TEST_TOKEN"));
  s.choose = text(get("PELORIN_CHOOSE"));
  s.relayBase = relayBaseFrom(get("PL_RELAY"));
  // Taken as atoi gives it, so "0" is kept as 0.
  if (const char* p = get("PELORIN_DIRECT_PORT"); p && *p) s.directPort = std::atoi(p);
  s.relayCA = text(get("PELORIN_RELAY_CA"));
  s.upnpDesc = text(get("PELORIN_UPNP_DESC"));
  s.maxConnections = positive(get("PELORIN_MAX_CONNECTIONS"));
  s.bodyIdleMs = positive(get("PELORIN_BODY_IDLE_MS"));
  s.writeTimeoutMs = positive(get("PELORIN_WRITE_TIMEOUT_MS"));
  s.headerTimeoutMs = positive(get("PELORIN_HEADER_TIMEOUT_MS"));
  return s;
}
