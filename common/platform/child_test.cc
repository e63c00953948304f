/*
 * Tests platform::Child and runProgram against real `sh` processes. They cover line input and
 * output in both directions with time limits, the last line and the end of output, exit codes
 * after a kill or a plain exit, reaping by the destructor, errors for missing programs, which
 * descriptors children inherit, and input and output that both exceed a pipe's capacity.
 */
#include "common/platform/child.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "common/fsutil.h"
#include "common/platform/process.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;
using platform::Child;

// A start failure is recorded here with its error text and gives nullptr, so each caller's
// ASSERT_TRUE(c) ends that test.
std::unique_ptr<Child> startSh(const std::string& script, bool pipeIn = true) {
  Child::Options o;
  o.argv = {"sh", "-c", script};
  o.pipeIn = pipeIn;
  auto c = Child::start(o);
  EXPECT_TRUE(c) << (c ? "" : c.error().text);
  return c ? std::move(*c) : nullptr;
}

TEST(Child, LinesBothWaysAndTheEndOfOutput) {
  // The shell ends its replies with \r\n, yet the test expects "got one", so readLine must strip a
  // CR LF end as well as LF.
  auto c = startSh("while read l; do printf 'got %s\\r\\n' \"$l\"; done; printf 'last'");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->writeLine("one"));
  EXPECT_EQ(c->readLine(5s).value_or("ERR"), "got one");
  ASSERT_TRUE(c->writeLine("two"));
  ASSERT_TRUE(c->writeLine("three"));
  EXPECT_EQ(c->readLine(5s).value_or("ERR"), "got two");
  EXPECT_EQ(c->readLine(5s).value_or("ERR"), "got three");
  // The child is alive and waiting for input, so an empty wait must report TimedOut rather than
  // Closed.
  auto none = c->readLine(50ms);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, ErrorKind::TimedOut);
  // Closing our end makes `read` fail, which ends the loop, so `printf 'last'` runs and the shell
  // exits.
  c->closeInput();
  EXPECT_EQ(c->readLine(5s).value_or("ERR"), "last") << "a last line without its line end";
  auto end = c->readLine(5s);
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().kind, ErrorKind::Closed);
  EXPECT_EQ(c->wait(), 0);
  // After wait has reaped the child, tryWait must still give the same status.
  EXPECT_EQ(c->tryWait(), 0);
}

TEST(Child, KillWaitAndTheDestructorReaps) {
  auto c = startSh("exec sleep 30");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->tryWait(), std::nullopt);
  c->kill();
  // A signal death is reported the shell's way: 128 + SIGKILL (9) = 137.
  EXPECT_EQ(c->wait(), 128 + SIGKILL);

  auto d = startSh("exec sleep 30");
  ASSERT_TRUE(d);
  pid_t pid = d->pid();
  d.reset();
  // Signal 0 only probes whether the process exists, so ESRCH proves the destructor both killed
  // and reaped it.
  EXPECT_EQ(::kill(pid, 0), -1) << "killed and reaped: no such process, not even a zombie";
  EXPECT_EQ(errno, ESRCH);

  auto e = startSh("exit 3", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->wait(), 3);
  // Writing to a child that has gone is an error, not a SIGPIPE that ends this process.
  auto f = startSh("exit 0");
  ASSERT_TRUE(f);
  f->wait();
  // The child has already been waited for, so this 1,048,576-byte write must fail rather than
  // raise SIGPIPE.
  auto w = f->writeAll(std::string(1 << 20, 'x'));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, ErrorKind::Closed);
}

TEST(Child, AProgramThatIsNotThereIsNotFound) {
  Child::Options o;
  o.argv = {"pelorin-no-such-program"};
  auto c = Child::start(o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, ErrorKind::NotFound);
  auto d = Child::startDetached(o);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind, ErrorKind::NotFound);
  o.argv = {"/nonexistent/program"};
  // An absolute path that does not exist must also map to NotFound.
  EXPECT_EQ(Child::startDetached(o).error().kind, ErrorKind::NotFound);
}

// The descriptors above the standard three that a program started by us holds, as it sees them
// (tested one by one: listing the folder would open one more).
const char* kListFds = "n=3; while [ $n -lt 256 ]; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; n=$((n+1)); done; :";

TEST(Child, ChildrenGetOnlyTheirStandardStreams) {
  // Even descriptors opened without close-on-exec stay here.
  int leaky = ::open("/dev/null", O_RDONLY);
  int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(leaky, 3);
  auto c = startSh(kListFds);
  ASSERT_TRUE(c);
  // An empty listing means no descriptor at 3 or above, including leaky and sock, reached the
  // child.
  EXPECT_EQ(c->readAll().value_or("ERR"), "");
  c->wait();

  TempDir dir;
  fs::path out = dir.path() / "fds";
  fs::path parent = dir.path() / "parent";
  Child::Options o;
  // The detached child has no pipe back to us, so it writes its listing to a file and then its
  // parent's pid; the pid line is written last.
  o.argv = {"sh", "-c", "exec > '" + out.string() + "'; " + kListFds + "; echo $PPID > '" + parent.string() + "'"};
  ASSERT_TRUE(Child::startDetached(o));
  // Polls for up to 500 × 10 ms = 5 s until the pid line ends with a newline, which means the
  // listing has already been written.
  for (int i = 0; i < 500 && !readFileText(parent).value_or("").ends_with("\n"); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(readFileText(out).value_or("ERR"), "");
  EXPECT_NE(trimSpace(readFileText(parent).value_or("")), std::to_string(::getpid()))
      << "a detached program is not our child: nothing of ours waits to reap it";
  ::close(leaky);
  ::close(sock);
}

TEST(Child, RunProgramFeedsInputWhileReadingOutput) {
  // More than a pipe holds both ways: writing all input first and then reading would block.
  std::string input(3 << 20, 'p');
  auto r = platform::runProgram({"cat"}, {}, input);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 0);
  EXPECT_TRUE(r->out == input);
  r = platform::runProgram({"sh", "-c", "printf \"$GREETING\"; exit 4"}, {{"GREETING", "hi"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out, "hi");
  EXPECT_EQ(r->exitCode, 4);
}

}  // namespace
