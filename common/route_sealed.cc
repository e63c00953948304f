#include "common/route_sealed.h"

#include "common/fsutil.h"
#include "common/seal.h"

namespace route {

Result<Answer> SealedTransport::exchange(Request& req) {
  std::string uri = "/" + req.path;
  http::ClientRequest c;
  c.method = req.method;
  c.url = site_ + uri;
  c.headers = headers_;
  c.headers.push_back({"X-PL-Phone", phone_});
  c.headers.push_back({"Content-Type", "application/octet-stream"});
  c.body = away::seal(key_, req.body, away::requestAad(req.method, uri));
  c.timeout = req.timeout;
  c.readTimeout = req.readTimeout;
  auto r = http_.send(c);
  if (!r) return std::unexpected(r.error());
  // The relay's own answers are plain: it could not reach the computer, or had too much at once.
  if (r->header("Content-Type") != "application/octet-stream") return Answer{r->status, trimSpace(r->body), true};
  auto opened = away::unseal(key_, r->body, away::replyAad(uri));
  if (!opened) return fail("the answer did not open: " + opened.error().text, ErrorKind::Invalid);
  return Answer{r->status, std::move(*opened), false};
}

}  // namespace route
