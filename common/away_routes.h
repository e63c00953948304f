// What a phone away from home may ask of its computer, through the relay or straight on the free
// route: one table that the receiver answers by and the relay forwards by, and the largest sealed
// body either of them takes.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>

#include "common/protocol.h"
#include "common/seal.h"

namespace away {

// How the receiver answers an away request.
enum class AwayRoute {
  Pairing,  // pairing by invite: the one request of a phone that is not paired yet
  Direct,   // the free route's addresses, sealed
  Phone,    // opened and handed to the phone's own routes
};

struct AwayEndpoint {
  std::string_view path;
  AwayRoute route;
};

inline constexpr AwayEndpoint kAwayEndpoints[] = {
    {"/pair", AwayRoute::Pairing}, {"/direct", AwayRoute::Direct}, {"/ping", AwayRoute::Phone},
    {"/log", AwayRoute::Phone},    {"/start", AwayRoute::Phone},   {"/chunk", AwayRoute::Phone},
    {"/finish", AwayRoute::Phone},
};

// How a request path ("/chunk") is answered; nullopt when phones away from home may not ask for it.
constexpr std::optional<AwayRoute> awayRouteOf(std::string_view path) {
  for (const auto& e : kAwayEndpoints)
    if (e.path == path) return e.route;
  return std::nullopt;
}

// The largest sealed request body: a piece of the largest size the receiver takes, sealed.
inline constexpr int64_t kMaxSealedBody = protocol::kMaxPiece + int64_t(kNonceSize + kTagSize);

}  // namespace away
