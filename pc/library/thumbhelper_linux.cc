// The thumbnail helper on Linux: our own pelorin-thumb, built beside the receiver.
#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "pc/library/library.h"

Result<std::unique_ptr<platform::Child>> startThumbHelper() {
  auto exe = platform::executablePath();
  if (!exe) return fail("the receiver's own folder is unknown");
  fs::path helper = exe->parent_path() / "pelorin-thumb";
  std::error_code ec;
  if (!fs::is_regular_file(helper, ec)) return fail("pelorin-thumb is missing beside " + toUtf8(*exe), ErrorKind::NotFound);
  platform::Child::Options o;
  o.argv = {toUtf8(helper)};
  return startHelperProcess(o, "");
}
