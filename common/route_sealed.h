// The sealed way to the receiver, as an away phone sends: every body sealed with the phone key
// and bound to its method and URI, every answer opened, through a relay (which the home header
// names) or straight to a free-route address. The relay's own answers come plain.
#pragma once
#include <string>
#include <vector>

#include "common/http.h"
#include "common/http_client.h"
#include "common/route_client.h"

namespace route {

class SealedTransport : public Transport {
 public:
  // site: "https://relay.example" or "http://1.2.3.4:8766"; each request goes to site + "/" +
  // its path, with the headers given, "X-PL-Phone" and the sealed body's content type.
  SealedTransport(http::HttpClient& http, std::string key, std::string phone, std::string site,
                  std::vector<http::Header> headers)
      : http_(http), key_(std::move(key)), phone_(std::move(phone)), site_(std::move(site)), headers_(std::move(headers)) {}
  Result<Answer> exchange(Request& req) override;

 private:
  http::HttpClient& http_;
  const std::string key_, phone_, site_;
  const std::vector<http::Header> headers_;
};

}  // namespace route
