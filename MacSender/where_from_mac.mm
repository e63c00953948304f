// A Mac keeps a download's addresses in the where-from attribute (a property list, read with
// libplist) and in the bundle's quarantine properties.
#import <Foundation/Foundation.h>
#include <plist/plist.h>
#include <sys/xattr.h>

#include <cstdlib>

#include "MacSender/where_from.h"

namespace mac::WhereFrom {

std::vector<std::string> whereFroms(const std::filesystem::path& file) {
  const char* name = "com.apple.metadata:kMDItemWhereFroms";
  ssize_t n = ::getxattr(file.c_str(), name, nullptr, 0, 0, 0);
  if (n <= 0) return {};
  std::string buf(static_cast<size_t>(n), '\0');
  if (::getxattr(file.c_str(), name, buf.data(), buf.size(), 0, 0) != n) return {};
  plist_t root = nullptr;
  plist_from_bin(buf.data(), static_cast<uint32_t>(buf.size()), &root);
  if (!root) plist_from_xml(buf.data(), static_cast<uint32_t>(buf.size()), &root);
  if (!root) return {};
  std::vector<std::string> out;
  bool texts = plist_get_node_type(root) == PLIST_ARRAY;
  for (uint32_t i = 0; texts && i < plist_array_get_size(root); i++) {
    plist_t item = plist_array_get_item(root, i);
    if (plist_get_node_type(item) != PLIST_STRING) {
      texts = false;
      break;
    }
    char* s = nullptr;
    plist_get_string_val(item, &s);
    out.emplace_back(s ? s : "");
    std::free(s);
  }
  plist_free(root);
  return texts ? out : std::vector<std::string>{};
}

std::vector<std::string> quarantineURLs(const std::filesystem::path& bundle) {
  std::vector<std::string> out;
  NSURL* url = [NSURL fileURLWithPath:[NSString stringWithUTF8String:bundle.c_str()]];
  NSDictionary* props = nil;
  if (![url getResourceValue:&props forKey:NSURLQuarantinePropertiesKey error:nil] || ![props isKindOfClass:[NSDictionary class]])
    return out;
  for (NSString* key in @[ @"LSQuarantineDataURL", @"LSQuarantineOriginURL" ]) {
    id v = props[key];
    if ([v isKindOfClass:[NSURL class]])
      out.emplace_back(((NSURL*)v).absoluteString.UTF8String);
    else if ([v isKindOfClass:[NSString class]])
      out.emplace_back(((NSString*)v).UTF8String);
  }
  return out;
}

}  // namespace mac::WhereFrom
