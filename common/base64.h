// Base64, the one encoder and decoder for everything: keys and sealed bodies, the library's
// thumbnail cache keys and the path lists handed to the Recycle Bin script.
#pragma once
#include <optional>
#include <string>
#include <string_view>

// Standard Base64 with padding.
std::string base64(std::string_view bytes);
// URL-safe Base64 without padding.
std::string base64Url(std::string_view bytes);
// Strict decoders: any character outside the alphabet, or wrong padding, fails.
std::optional<std::string> unbase64(std::string_view text);
std::optional<std::string> unbase64Url(std::string_view text);
