// Browsers on Linux record a download's address in extended attributes of the file.
#include <sys/xattr.h>

#include "MacSender/where_from.h"

namespace mac::WhereFrom {

namespace {
// Asks for the size first, then reads. A missing, empty or over-64-KiB value, or one whose size
// changed between the two calls, gives nothing.
std::optional<std::string> attribute(const std::filesystem::path& file, const char* name) {
  ssize_t n = ::getxattr(file.c_str(), name, nullptr, 0);
  if (n <= 0 || n > 65536) return std::nullopt;
  std::string buf(static_cast<size_t>(n), '\0');
  if (::getxattr(file.c_str(), name, buf.data(), buf.size()) != n) return std::nullopt;
  return buf;
}
}  // namespace

std::vector<std::string> whereFroms(const std::filesystem::path& file) {
  std::vector<std::string> out;
  // The origin URL goes before the referrer, so address tries it first.
  for (const char* name : {"user.xdg.origin.url", "user.xdg.referrer.url"})
    if (auto v = attribute(file, name)) out.push_back(std::move(*v));
  return out;
}

std::vector<std::string> quarantineURLs(const std::filesystem::path&) { return {}; }

}  // namespace mac::WhereFrom
