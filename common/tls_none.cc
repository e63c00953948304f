// A program built without TLS: every TLS call fails.
#include "common/tls.h"

namespace http {

namespace {
// Every call below returns this same error of kind Invalid, whatever was asked.
Error noTls() { return Error{"this program is built without TLS", ErrorKind::Invalid}; }
}  // namespace

// A false result here lets callers learn up front that every TLS call fails, instead of finding
// out from a failed call.
bool tlsBuilt() { return false; }

Result<std::shared_ptr<ssl::context>> serverTlsContext(const std::string&, const std::string&) {
  return std::unexpected(noTls());
}

// The parameters are left unnamed because none is used.
Result<std::shared_ptr<ssl::context>> clientTlsContext(bool, const std::string&) { return std::unexpected(noTls()); }

Result<std::unique_ptr<Stream>> acceptTls(tcp::socket, std::shared_ptr<ssl::context>,
                                          std::chrono::steady_clock::time_point, Transport) {
  return std::unexpected(noTls());
}

Result<std::unique_ptr<Stream>> connectTls(tcp::socket, std::shared_ptr<ssl::context>, const std::string&,
                                           const std::string&, std::chrono::steady_clock::time_point, std::string*,
                                           Transport, const std::function<bool()>&) {
  return std::unexpected(noTls());
}

}  // namespace http
