// The tunnel: many byte streams multiplexed over one connection, as the relay and the receiver
// speak it. Frames are a 12-byte header (version 0, type, flags, stream id, length), followed by
// the payload for data frames. Flow control is per stream; pings keep the tunnel alive.
// The receiver takes the server role (the relay opens streams); the relay takes the client role.
// Frame parsing is a pure function over bytes so fuzzers can call it directly.
#pragma once
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/clock.h"
#include "common/error.h"
#include "common/stream.h"

namespace tunnel {

inline constexpr size_t kHeaderSize = 12;
enum Type : uint8_t { kData = 0, kWindowUpdate = 1, kPing = 2, kGoAway = 3 };
enum Flag : uint16_t { kSyn = 1, kAck = 2, kFin = 4, kRst = 8 };
enum GoAway : uint32_t { kNormal = 0, kProtocolError = 1, kInternalError = 2 };
inline constexpr uint32_t kInitialWindow = 256 * 1024;

struct Header {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint32_t stream = 0;
  uint32_t length = 0;
  bool operator==(const Header&) const = default;
};

std::string encode(const Header& h);
// Decodes one header from the first 12 bytes; a version other than 0 or a type above 3 fails.
Result<Header> decode(std::string_view bytes);
// Splits a run of frames: the headers of every whole frame, and how many bytes they take.
// Stops at the first header that does not decode (an error) or at a frame cut short.
Result<size_t> scanFrames(std::string_view bytes, std::vector<Header>* out);

enum class Role { Server, Client };

struct Options {
  Role role = Role::Server;
  size_t backlog = 256;                                   // opened streams waiting for accept()
  Duration keepAlive = std::chrono::seconds(20);          // between our pings; 0: none
  Duration pingTimeout = std::chrono::seconds(10);        // an answer must come within this
  std::chrono::milliseconds writeTimeout{10000};          // to hand a frame to the connection
  uint32_t maxWindow = 4 * 1024 * 1024;                   // each stream's receive window grows to this
  Duration closeTimeout = std::chrono::seconds(300);      // after our FIN, for the peer's
  Clock* clock = nullptr;                                 // realClock() when null
  std::string remote = "tunnel";                          // what the streams say as their peer
};

class Session {
 public:
  // Starts reading the connection at once. Bytes that arrived behind an upgrade answer come first
  // in conn (an upgraded stream from common/http_client.h or the connection loop keeps them).
  Session(std::unique_ptr<http::Stream> conn, Options options);
  ~Session();
  Session(const Session&) = delete;

  // Server role: the next stream the peer opened, taken up now (its window is granted). Fails
  // with the session's end reason once the session has ended.
  Result<std::unique_ptr<http::Stream>> accept();
  // Client role: opens a stream.
  Result<std::unique_ptr<http::Stream>> open();
  // Ends the session (go-away 0) and wakes everything waiting on it.
  void close();
  // Blocks until the session ends; the reason.
  std::string wait();
  bool ended() const;
  // Streams open now (for limits).
  size_t streams() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tunnel
