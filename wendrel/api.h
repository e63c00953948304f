// The sender's local API and page, for its own window only: a request must name this server's
// loopback address and port as its Host, and must not come from another site (Origin,
// Sec-Fetch-Site), or any web page the person visits could start an upload and a recycle.
#pragma once
#include <string_view>

#include "common/http.h"
#include "wendrel/sender.h"

namespace wendrel {

// The page served for every path that is not an endpoint.
std::string_view senderPage();
// Serves one request of the local API; port is the one the server listens on.
void serveLocal(Sender& sender, int port, http::Request& req, http::Response& res);

}  // namespace wendrel
