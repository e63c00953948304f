// Tunnel frames as they come from a relay: any bytes. The header decoder gives back exactly the
// bytes it read, the frame scanner accounts for every byte it consumes, and a server session fed
// the bytes (then the end of the connection) neither crashes nor hangs, however the frames open,
// fill, close and reset streams.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/tunnel.h"

namespace {

// The relay's end: the fuzz bytes come first (as if read behind the upgrade), then the connection
// ends. Whatever the session writes is dropped.
class EndedConnection : public http::Stream {
 public:
  Result<size_t> readSome(char*, size_t) override { return size_t{0}; }
  Result<void> writeAll(std::string_view) override { return {}; }
  void setReadDeadline(Deadline) override {}
  void close() override {}
  http::Transport transport() const override { return http::Transport::Memory; }
  std::string remote() const override { return "fuzz"; }
};

void checkFrames(std::string_view in) {
  auto h = tunnel::decode(in);
  if (in.size() < tunnel::kHeaderSize && h) std::abort();
  if (h && tunnel::encode(*h) != in.substr(0, tunnel::kHeaderSize)) std::abort();

  std::vector<tunnel::Header> frames;
  auto used = tunnel::scanFrames(in, &frames);
  size_t pos = 0;
  for (const auto& f : frames) {
    if (tunnel::encode(f) != in.substr(pos, tunnel::kHeaderSize)) std::abort();
    pos += tunnel::kHeaderSize + (f.type == tunnel::kData ? f.length : 0);
    if (pos > in.size()) std::abort();
  }
  if (used) {
    if (*used != pos) std::abort();
    // What is left is a frame cut short.
    std::string_view rest = in.substr(pos);
    if (rest.size() >= tunnel::kHeaderSize) {
      auto next = tunnel::decode(rest);
      if (!next || next->type != tunnel::kData || next->length <= rest.size() - tunnel::kHeaderSize) std::abort();
    }
  } else {
    // The scan stopped at a header that does not decode.
    if (tunnel::decode(in.substr(pos))) std::abort();
  }
}

void feedSession(std::string_view in) {
  FakeClock clock;
  tunnel::Options o;
  o.clock = &clock;
  o.backlog = 4;
  tunnel::Session session(http::prefixedStream(std::string(in), std::make_unique<EndedConnection>()), o);
  // Take up and read every stream the bytes open, each on its own thread as the receiver does.
  std::vector<std::jthread> readers;
  for (;;) {
    auto s = session.accept();
    if (!s) break;
    readers.emplace_back([st = std::shared_ptr<http::Stream>(std::move(*s))] {
      char buf[4096];
      for (;;) {
        auto got = st->readSome(buf, sizeof buf);
        if (!got || *got == 0) break;
      }
      (void)st->writeAll("ok");
      st->close();
    });
  }
  session.wait();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  checkFrames(in);
  feedSession(in);
  return 0;
}
