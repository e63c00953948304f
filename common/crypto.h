// Small wrappers over OpenSSL.
#pragma once
#include <string>

// n bytes from the system's cryptographic random source.
std::string randomBytes(size_t n);
std::string hexLower(std::string_view bytes);
