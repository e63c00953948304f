// A byte stream the HTTP connection loop runs on: a TCP socket, a TLS stream, a tunnel stream or
// an in-memory pipe. Calls block; a read deadline makes a waiting read fail with TimedOut, so
// the loop's header and body deadlines never depend on a socket's native handle.
#pragma once
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace http {

// How a request arrived. The local-only test trusts only Tcp from a loopback address.
enum class Transport { Tcp, Tls, Tunnel, Memory };

class Stream {
 public:
  using Deadline = std::optional<std::chrono::steady_clock::time_point>;
  virtual ~Stream() = default;
  // Reads up to n bytes; 0 at the end of the stream. Past the read deadline: kind TimedOut.
  virtual Result<size_t> readSome(char* buf, size_t n) = 0;
  virtual Result<void> writeAll(std::string_view data) = 0;
  // Applies to the reads in progress and those that follow; nullopt: none.
  virtual void setReadDeadline(Deadline d) = 0;
  // Ends the stream both ways and wakes any blocked read or write. Safe from any thread.
  virtual void close() = 0;
  virtual Transport transport() const = 0;
  // "127.0.0.1:51234", "[::1]:51234"; for tunnel and memory streams a description of the peer.
  virtual std::string remote() const = 0;
};

// Two connected in-memory streams: what one writes, the other reads.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memoryPipe(std::string remoteA = "memory",
                                                                       std::string remoteB = "memory");

}  // namespace http
