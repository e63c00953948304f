// Inside the HTTP server and client: an http::Stream as Beast's synchronous stream, so Beast's
// parsers and serializers run over any byte stream.
#pragma once
#include <utility>  // Boost 1.74 Asio needs std::exchange declared before it

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/error.hpp>
#include <optional>
#include <string_view>

#include "common/error.h"
#include "common/stream.h"

namespace http {

namespace asio = boost::asio;
namespace beast = boost::beast;

// A Stream as Beast's synchronous stream.
class BeastStream {
 public:
  explicit BeastStream(Stream& s) : s_(s) {}

  template <class Buffers>
  size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::mutable_buffer m = *it;
      if (m.size() == 0) continue;
      auto r = s_.readSome(static_cast<char*>(m.data()), m.size());
      if (!r) {
        error = r.error();
        ec = r.error().kind == ErrorKind::TimedOut ? make_error_code(beast::error::timeout)
                                                    : make_error_code(asio::error::connection_reset);
        return 0;
      }
      if (*r == 0) {
        ec = asio::error::eof;
        return 0;
      }
      ec = {};
      bytesRead += *r;
      return *r;
    }
    ec = {};
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = read_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    size_t total = 0;
    for (auto it = asio::buffer_sequence_begin(b); it != asio::buffer_sequence_end(b); ++it) {
      asio::const_buffer c = *it;
      if (auto w = s_.writeAll(std::string_view(static_cast<const char*>(c.data()), c.size())); !w) {
        error = w.error();
        ec = asio::error::connection_reset;
        return total;
      }
      total += c.size();
    }
    ec = {};
    return total;
  }
  template <class Buffers>
  size_t write_some(const Buffers& b) {
    boost::system::error_code ec;
    size_t n = write_some(b, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // The last failure of the stream itself, as it told it.
  std::optional<Error> error;
  size_t bytesRead = 0;

 private:
  Stream& s_;
};

}  // namespace http
