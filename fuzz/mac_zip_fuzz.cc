// The Mac sender's archive renamed per download after the Host header the browser sent. The first
// line of an input is the Host header, the rest the carried archive. The host may become a folder
// name on the person's Mac only as an IPv4 address, a port number and the code; anything else
// hands the archive out unchanged. A crash, a leak or a sanitizer report in libzip's use is a finding.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "pc/carried/mac_name.h"
#include "pc/routes/computer.h"

namespace {
void check(bool ok) {
  if (!ok) std::abort();
}

void checkFolder(const std::string& f, std::string_view code) {
  check(f.starts_with("Pelorin for Mac "));
  check(f.ends_with(" " + std::string(code) + ".app/"));
  check(f.find('/') == f.size() - 1);
  check(f.find("..") == std::string::npos);
  for (unsigned char c : f) check(c >= 0x20 && c < 0x7f);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  std::string_view host = in.substr(0, nl);
  std::string_view archive = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
  constexpr std::string_view code = "441350";

  auto folder = macBundleName(host, code);
  if (folder) checkFolder(*folder, code);
  check(!macBundleName(host, "44a350"));  // the code is digits or nothing is named

  std::string out = namedMacHelper(archive, host, code);
  if (!folder || archive.empty()) check(out == archive);
  if (out != archive) check(out.find(*folder) != std::string::npos);
  (void)macHelperRunsOnMac(archive);
  (void)macHelperRunsOnMac(out);
  return 0;
}
