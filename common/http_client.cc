#include "common/http_client.h"

#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <limits>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

std::string ClientResponse::header(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return h.value;
  return {};
}

namespace {
struct Url {
  std::string host, port, target;
};

Result<Url> parseUrl(const std::string& url) {
  constexpr std::string_view scheme = "http://";
  if (!url.starts_with(scheme)) return fail("unsupported URL " + url);
  std::string rest = url.substr(scheme.size());
  size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  Url u;
  u.target = slash == std::string::npos ? "/" : rest.substr(slash);
  if (!authority.empty() && authority.front() == '[') {
    size_t end = authority.find(']');
    if (end == std::string::npos) return fail("bad URL " + url);
    u.host = authority.substr(1, end - 1);
    u.port = end + 1 < authority.size() && authority[end + 1] == ':' ? authority.substr(end + 2) : "80";
  } else {
    size_t colon = authority.rfind(':');
    u.host = authority.substr(0, colon);
    u.port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  }
  if (u.host.empty()) return fail("bad URL " + url);
  return u;
}
}  // namespace

Result<ClientResponse> fetch(const ClientRequest& req) {
  auto url = parseUrl(req.url);
  if (!url) return std::unexpected(url.error());
  asio::io_context io;
  beast::tcp_stream stream(io);
  tcp::resolver resolver(io);
  bhttp::request<bhttp::string_body> msg{bhttp::string_to_verb(req.method), url->target, 11};
  if (msg.method() == bhttp::verb::unknown) msg.method_string(req.method);
  bool hostSet = false;
  for (const auto& h : req.headers) {
    msg.set(h.name, h.value);
    if (iequals(h.name, "Host")) hostSet = true;
  }
  if (!hostSet) {
    bool v6 = url->host.find(':') != std::string::npos;
    msg.set(bhttp::field::host, (v6 ? "[" + url->host + "]" : url->host) + ":" + url->port);
  }
  msg.body() = req.body;
  msg.prepare_payload();
  msg.keep_alive(false);

  boost::system::error_code result;
  ClientResponse out;
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());

  stream.expires_after(req.timeout);
  resolver.async_resolve(url->host, url->port, [&](boost::system::error_code ec, tcp::resolver::results_type rs) {
    if (ec) {
      result = ec;
      return;
    }
    stream.async_connect(rs, [&](boost::system::error_code ec, const tcp::endpoint&) {
      if (ec) {
        result = ec;
        return;
      }
      bhttp::async_write(stream, msg, [&](boost::system::error_code ec, size_t) {
        if (ec) {
          result = ec;
          return;
        }
        bhttp::async_read(stream, buf, parser, [&](boost::system::error_code ec, size_t) { result = ec; });
      });
    });
  });
  io.run();
  if (result) return fail(result == beast::error::timeout ? "timeout" : result.message());
  auto& res = parser.get();
  out.status = static_cast<int>(res.result_int());
  for (const auto& f : res) out.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  out.body = std::move(res.body());
  boost::system::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  return out;
}

}  // namespace http
