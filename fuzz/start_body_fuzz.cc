// The body of an upload start, as any client may send it: decoded or refused, never a negative size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "pc/arrive/uploads.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto s = parseStart(std::string_view(reinterpret_cast<const char*>(data), size));
  if (s && s->size < 0) std::abort();
  if (s && !s->hasPath && !s->path.empty()) std::abort();
  return 0;
}
