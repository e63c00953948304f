// Errors as returned values: an Error carries the system's own text, because people are shown it,
// and a kind, so callers can decide without reading the text.
#pragma once
#include <expected>
#include <string>

enum class ErrorKind {
  Other,
  NotFound,   // no such file, folder, upload or host
  Exists,     // the name is taken
  NoSpace,    // the disk is full
  TimedOut,   // a deadline passed
  Refused,    // the peer or the system said no (connection refused, access denied, 403)
  Cancelled,  // cancelled by us
  Closed,     // the stream or child ended
  TooBig,     // over a limit
  Invalid,    // malformed input
};

struct Error {
  std::string text;
  ErrorKind kind = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error{std::move(text), kind});
}
