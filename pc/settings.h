// What the receiver takes from its environment, read once by main and kept in the App. Nothing
// else in the receiver reads environment variables (the platform layer reads the desktop's own,
// such as XDG_CONFIG_HOME).
#pragma once
#include <functional>
#include <optional>
#include <string>

struct Settings {
  int port = 8765;        // PELORIN_PORT: the standard port, when 1..65535
  std::string testToken;  // AMBREL_TEST_TOKEN: the phone token for this run, not saved
  std::string choose;     // PELORIN_CHOOSE: the destination of a move, after the chooser showed
  std::string relayBase;  // PL_RELAY: the relay base URL, default kDefaultRelay, no trailing "/"
  int directPort = 8766;  // PELORIN_DIRECT_PORT: the free route's port (0 or unusable: any)
  std::string relayCA;    // PELORIN_RELAY_CA: extra trusted certificates for the relay
  std::string upnpDesc;   // PELORIN_UPNP_DESC: ask only the router described at this URL
  // The server's limits (PELORIN_MAX_CONNECTIONS, PELORIN_BODY_IDLE_MS, PELORIN_WRITE_TIMEOUT_MS,
  // PELORIN_HEADER_TIMEOUT_MS); each only when a whole number above 0.
  std::optional<long long> maxConnections, bodyIdleMs, writeTimeoutMs, headerTimeoutMs;
};

// The settings from variables as get answers them (nullptr: not set); main passes std::getenv.
Settings readSettings(const std::function<const char*(const char*)>& get);
