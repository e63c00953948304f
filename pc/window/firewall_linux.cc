// The firewall on Linux: firewalld, through its command line, where the machine runs it. The
// receiver's port is opened in the default zone; without firewalld nothing stands in the way.
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "pc/window/firewall.h"

namespace {

// The exit status of the elevation step when the elevated start fails or is refused.
constexpr int kRefused = 5;

std::string portRule(int port) { return "--add-port=" + std::to_string(port) + "/tcp"; }

}  // namespace

Result<std::string> checkFirewall(int port) {
  auto cmd = platform::findOnPath("firewall-cmd");
  if (!cmd) return std::string("OK");
  std::string query = "--query-port=" + std::to_string(port) + "/tcp";
  auto r = platform::runProgram({toUtf8(*cmd), query});
  if (!r) return std::unexpected(r.error());
  if (r->exitCode == 0) return std::string("OK");
  if (r->exitCode == 1) return std::string("NEED");
  // Any other answer (252 when firewalld is not running) says nothing about the port.
  return fail("firewall-cmd " + query + ": exit status " + std::to_string(r->exitCode));
}

// pkexec asks the person for consent and runs the receiver again as root.
Result<int> repairFirewall() {
  if (!platform::findOnPath("firewall-cmd")) return 0;
  auto exe = platform::executablePath();
  auto pkexec = platform::findOnPath("pkexec");
  if (!exe || !pkexec) return kRefused;
  auto r = platform::runProgram({toUtf8(*pkexec), toUtf8(*exe), "--fix-firewall"});
  if (!r) return kRefused;
  // 126: the prompt was dismissed; 127: not authorized.
  if (r->exitCode == 126 || r->exitCode == 127) return kRefused;
  return r->exitCode;
}

std::string consentNotice() {
  // The repair runs through pkexec, which asks for an administrator's password.
  return "Getting ready... If your computer asks for your password to let Pelorin accept connections, "
         "enter it.\nThat lets phones on your Wi-Fi send photos. It only asks once.\n";
}

// Both the lasting rule and the running one: the lasting one alone waits for a reload.
Result<void> runFirewallFix(int port) {
  auto cmd = platform::findOnPath("firewall-cmd");
  if (!cmd) return fail("firewall-cmd not found");
  std::string failed;
  for (std::vector<std::string> argv : {std::vector<std::string>{toUtf8(*cmd), "--permanent", portRule(port)},
                                        std::vector<std::string>{toUtf8(*cmd), portRule(port)}}) {
    auto r = platform::runProgram(argv);
    if (!r) failed = r.error().text;
    else if (r->exitCode != 0) failed = "exit status " + std::to_string(r->exitCode);
  }
  if (!failed.empty()) return fail(failed);
  return {};
}
