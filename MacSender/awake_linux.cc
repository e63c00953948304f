// Staying awake during a send: a logind sleep inhibitor.
#include "MacSender/photo_library.h"
#include "common/platform/child.h"

namespace mac {

std::shared_ptr<void> stayAwake(const std::string& reason) {
  // The inhibitor lasts as long as its child runs; the child is killed and reaped when the
  // returned value goes (and ends with this process, whose pipe it reads).
  platform::Child::Options o;
  o.argv = {"systemd-inhibit", "--what=sleep:idle", "--who=Pelorin for Mac", "--why=" + reason, "--mode=block", "cat"};
  o.pipeOut = false;
  auto child = platform::Child::start(o);
  if (!child) return nullptr;
  return std::shared_ptr<platform::Child>(std::move(*child));
}

}  // namespace mac
