// The runner's three ways of starting a program, built on the child-process object.
#include "common/platform/process.h"

#include <thread>

#include "common/platform/child.h"

namespace platform {

Result<void> startProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv) {
  Child::Options o;
  o.argv = argv;
  o.env = extraEnv;
  return Child::startDetached(o);
}

Result<void> startProgramQuietly(const std::vector<std::string>& argv) {
  Child::Options o;
  o.argv = argv;
  o.quietErr = true;
  return Child::startDetached(o);
}

Result<RunResult> runProgram(const std::vector<std::string>& argv, const EnvVars& extraEnv, const std::string& input) {
  Child::Options o;
  o.argv = argv;
  o.env = extraEnv;
  o.pipeIn = !input.empty();
  auto child = Child::start(o);
  if (!child) return std::unexpected(child.error());
  Child& c = **child;
  // The input goes in from a thread of its own, so a child that answers before it has read all
  // of it cannot block us both.
  std::thread writer;
  if (!input.empty())
    writer = std::thread([&c, &input] {
      (void)c.writeAll(input);
      c.closeInput();
    });
  auto out = c.readAll();
  if (writer.joinable()) writer.join();
  RunResult r;
  r.exitCode = c.wait();
  if (out) r.out = std::move(*out);
  return r;
}

Result<void> startTiedToLife(const std::vector<std::string>& argv) {
  Child::Options o;
  o.argv = argv;
  o.quietErr = true;
  return Child::startDetached(o, true);
}

}  // namespace platform
