// The request front: any bytes a client sends on a connection, served by the connection loop on an
// in-memory stream, with a handler that reads the body as the upload handlers do. The stream ends
// after the input, as a client that closed its sending side: a request left unfinished ends the
// connection at once, without waiting for a deadline, and no thread is needed. A crash, a hang, a
// leak or a sanitizer report is the finding; so is an answer with a status no client could read.
// The first input and every 1024th also go through serveBytes (a memory pipe, as relayed requests
// are served); there an unfinished request waits for the short deadlines.
#include <chrono>
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http.h"
#include "common/http_server.h"
#include "common/memory_http.h"
#include "common/stream.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

void handle(http::Request& req, http::Response& res) {
  std::string seen =
      req.method + " " + req.path + " " + req.query("id") + " " + req.header("Host") + " " + req.remoteHost();
  auto body = req.readBody(1 << 16);
  res.status = body ? 200 : 400;
  res.write(seen);
  if (body) res.write(*body);
}

// Reads the input, then the end; keeps what the server writes.
class InputStream final : public http::Stream {
 public:
  explicit InputStream(std::string_view in) : in_(in) {}
  Result<size_t> readSome(char* buf, size_t n) override {
    size_t k = std::min(n, in_.size());
    std::copy_n(in_.data(), k, buf);
    in_.remove_prefix(k);
    return k;
  }
  Result<void> writeAll(std::string_view data) override {
    if (closed_) return fail("the connection was closed", ErrorKind::Closed);
    out.append(data);
    return {};
  }
  void setReadDeadline(Deadline) override {}
  void close() override { closed_ = true; }
  http::Transport transport() const override { return http::Transport::Memory; }
  std::string remote() const override { return "192.0.2.7:4000"; }
  std::string out;

 private:
  std::string_view in_;
  bool closed_ = false;
};

// Every answer begins with a status line of three digits.
void checkAnswers(std::string_view out) {
  if (out.empty()) return;
  check(out.starts_with("HTTP/1.1 ") && out.size() >= 12);
  int status = std::stoi(std::string(out.substr(9, 3)));
  check(status >= 100 && status <= 599);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  http::ConnectionOptions options;
  options.headerTimeout = std::chrono::milliseconds(30);
  options.bodyIdleTimeout = std::chrono::milliseconds(30);
  options.drainLimit = 1 << 16;
  InputStream stream(in);
  http::serveConnection(stream, handle, options);
  checkAnswers(stream.out);

  static unsigned runs = 0;
  if (runs++ % 1024 == 0) {
    auto answers = http::serveBytes(handle, in, "192.0.2.7:4000", options);
    check(answers.has_value());
    for (const auto& a : *answers) check(a.status >= 100 && a.status <= 599);
  }
  return 0;
}
