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
  // Past it a write that waits for the peer to take bytes fails with TimedOut and the stream is
  // closed (what was written in part cannot be taken back). Streams whose writes never wait for
  // the peer ignore it.
  virtual void setWriteDeadline(Deadline) {}
  // Ends the sending side once what was written has gone; reads go on. Streams that cannot end
  // one way alone do nothing.
  virtual void shutdownWrite() {}
  // Ends the stream both ways and wakes any blocked read or write. Safe from any thread.
  virtual void close() = 0;
  virtual Transport transport() const = 0;
  // "127.0.0.1:51234", "[::1]:51234"; for tunnel and memory streams a description of the peer.
  virtual std::string remote() const = 0;
};

// Two connected in-memory streams: what one writes, the other reads.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> memoryPipe(std::string remoteA = "memory",
                                                                       std::string remoteB = "memory");

// The stream s with ahead read first: bytes already taken from it (past an HTTP header, say)
// that belong to what comes next. Everything else goes to s.
std::unique_ptr<Stream> prefixedStream(std::string ahead, std::unique_ptr<Stream> s);

}  // namespace http
