/*
 * Builds requests held in memory and runs a handler on one. MemoryRequest splits its target into a
 * decoded path and a raw query and hands out its body through readSome; serveRecord turns a thrown
 * error into a 500 and reads a file answer into its body.
 */
#include "common/memory_http.h"

#include <algorithm>
#include <cstring>

namespace http {

MemoryRequest::MemoryRequest(std::string m, std::string tgt, std::string b) : body(std::move(b)) {
  method = std::move(m);
  target = std::move(tgt);
  size_t q = target.find('?');
  path = percentDecode(target.substr(0, q), false);
  if (q != std::string::npos) rawQuery = target.substr(q + 1);
  contentLength = static_cast<int64_t>(body.size());
}

Result<size_t> MemoryRequest::readSome(char* buf, size_t n) {
  // Clamping pos keeps the subtraction from wrapping, so a read past the end returns 0.
  size_t k = std::min(n, body.size() - std::min(pos, body.size()));
  std::memcpy(buf, body.data() + pos, k);
  pos += k;
  return k;
}

Response serveRecord(const Handler& handler, Request& req) {
  Response res;
  try {
    handler(req, res);
  } catch (...) {
    setInternalError(res);
  }
  if (res.file) {
    std::string bytes(static_cast<size_t>(res.file->length), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      auto r = res.file->file->pread(bytes.data() + got, bytes.size() - got, res.file->offset + static_cast<int64_t>(got));
      // A failed or empty read ends the copy early, and the body is cut to what arrived.
      if (!r || *r == 0) break;
      got += *r;
    }
    bytes.resize(got);
    res.body = std::move(bytes);
    res.file.reset();
  }
  return res;
}

}  // namespace http
