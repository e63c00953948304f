#pragma once
#include <string>
#include <string_view>

// Every occurrence of from in s replaced by to, left to right; replaced text is never looked at
// again, so to may hold from. An empty from leaves s as it is.
inline void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}
