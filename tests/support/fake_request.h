// An in-memory request for handler tests: the window's own request by default (a TCP request from
// the loopback peer with a localhost Host), with a body from a string that can fail at a byte
// position (a piece cut off) or stop at one until the test lets it go on (a piece caught in the
// middle of being written).
#pragma once
#include <algorithm>
#include <cstring>
#include <latch>
#include <optional>
#include <string>

#include "common/memory_http.h"

class FakeRequest : public http::MemoryRequest {
 public:
  FakeRequest() { transport = http::Transport::Tcp; }
  FakeRequest(std::string m, const std::string& tgt, std::string b = "", bool declareLength = true)
      : http::MemoryRequest(std::move(m), tgt, std::move(b)) {
    path = tgt.substr(0, tgt.find('?'));
    remote = "127.0.0.1:40000";
    transport = http::Transport::Tcp;
    headers.push_back({"Host", "localhost:8765"});
    if (!declareLength) contentLength.reset();
  }

  Result<size_t> readSome(char* buf, size_t n) override {
    if (holdAt && pos == *holdAt && !held) {
      held = true;
      reached.count_down();
      release.wait();
    }
    if (failAt && pos == *failAt) return fail("connection reset by peer");
    size_t stop = body.size();
    if (holdAt && pos < *holdAt) stop = std::min(stop, *holdAt);
    if (failAt && pos < *failAt) stop = std::min(stop, *failAt);
    size_t k = std::min(n, stop - pos);
    std::memcpy(buf, body.data() + pos, k);
    pos += k;
    return k;
  }

  std::optional<size_t> failAt;
  std::optional<size_t> holdAt;
  bool held = false;
  std::latch reached{1};
  std::latch release{1};
};
