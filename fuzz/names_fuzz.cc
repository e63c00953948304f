// Names and paths from other devices: whatever comes in, the result is one safe element (cleanName)
// or a relative path that stays inside its folder (cleanRel), short enough for its twins and its
// ".partial", never named like an unfinished arrival, and cut only between UTF-8 characters.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/fsutil.h"
#include "pc/arrive/names.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

// Whether s is well-formed UTF-8 (shortest forms, no surrogates, nothing above U+10FFFF).
bool validUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    uint32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    static const uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < least[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += n;
  }
  return true;
}

void checkElement(const std::string& e, size_t max) {
  check(!e.empty() && e.size() <= max);
  check(e != "." && e != "..");
  check(!e.ends_with(".partial") || max == 255);
  for (char c : e) check(c != '/' && c != '\0');
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string in(reinterpret_cast<const char*>(data), size);

  std::string name = cleanName(in);
  checkElement(name, kMaxNameBytes);
  for (char c : name) check(c != '\\' && c != ':' && static_cast<unsigned char>(c) >= 32);
  check(!name.ends_with(".partial"));
  bool valid = validUtf8(in);
  if (valid) check(validUtf8(name));  // a cut never splits a character
  check(twinName(name, 99999).size() + 8 <= 255);

  fs::path rel = cleanRel(in);
  check(!rel.empty() && rel.is_relative() && !rel.has_root_name() && !rel.has_root_directory());
  size_t n = 0, count = 0;
  for (auto it = rel.begin(); it != rel.end(); ++it) ++count;
  for (const auto& part : rel) {
    std::string e = toUtf8(part);
    checkElement(e, ++n == count ? kMaxNameBytes : 255);
    if (valid) check(validUtf8(e));
  }
  check(!toUtf8(rel.filename()).ends_with(".partial"));
  return 0;
}
