// Text as Windows takes it: UTF-16 for every wide system call, and one command line for a child
// program, which splits it again by the C runtime's rules. Portable, so that it is tested anywhere.
#pragma once
#include <string>
#include <string_view>
#include <vector>

// UTF-8 to UTF-16. Bytes that are not UTF-8 become U+FFFD, as the system's own conversion does.
std::u16string toUtf16(std::string_view utf8);
// UTF-16 to UTF-8. A lone surrogate (file names may hold one) becomes U+FFFD.
std::string fromUtf16(std::u16string_view utf16);

// One argument quoted so that CommandLineToArgvW and the C runtime give it back unchanged:
// quotes only when needed, backslashes doubled only where they come before a quotation mark.
std::string quoteArg(std::string_view arg);
// The whole command line: every argument quoted and joined by spaces.
std::string commandLine(const std::vector<std::string>& argv);
