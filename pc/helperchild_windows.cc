// Helper children with pipes on Windows come with the platform's child-process object.
#include "pc/library.h"

Result<std::unique_ptr<platform::Child>> startPipeChild(const platform::Child::Options&) {
  return fail("helper processes are not available in this build");
}
