// Errors as returned values: an Error carries the system's own text, because people are shown it.
#pragma once
#include <expected>
#include <string>

struct Error {
  std::string text;
};

template <class T>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string text) { return std::unexpected(Error{std::move(text)}); }
