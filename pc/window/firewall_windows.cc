// Windows Firewall through PowerShell's NetSecurity commands. Every script finds the program
// path in AMBREL_EXE (set by the powershell runner), never in its own text.
#include <string>

#include "pc/window/firewall.h"
#include "pc/powershell.h"

namespace {

// Rules Windows made from its own first-run prompt often allow only private networks, and any
// block rule wins over every allow rule, so both count against the program.
constexpr const char* kCheckScript = R"ps(
$rules = @(Get-NetFirewallApplicationFilter -Program $env:AMBREL_EXE -ErrorAction SilentlyContinue |
  Get-NetFirewallRule -ErrorAction SilentlyContinue |
  Where-Object { "$($_.Direction)" -eq 'Inbound' -and "$($_.Enabled)" -eq 'True' })
$block = @($rules | Where-Object { "$($_.Action)" -eq 'Block' }).Count
$allow = @($rules | Where-Object { "$($_.Action)" -eq 'Allow' -and "$($_.Profile)" -ceq 'Any' }).Count
if ($block -gt 0 -or $allow -eq 0) { 'NEED' } else { 'OK' }
)ps";

// The consent prompt comes from the RunAs verb; refusing it throws, which is exit code 5.
constexpr const char* kElevateScript = R"ps(
try {
  $p = Start-Process -FilePath $env:AMBREL_EXE -ArgumentList '--fix-firewall' -Verb RunAs -WindowStyle Hidden -Wait -PassThru -ErrorAction Stop
} catch {
  exit 5
}
exit $p.ExitCode
)ps";

// Runs elevated. Removing every inbound rule first also clears the rules Windows made itself.
constexpr const char* kRepairScript = R"ps(
Get-NetFirewallApplicationFilter -Program $env:AMBREL_EXE -ErrorAction SilentlyContinue |
  Get-NetFirewallRule -ErrorAction SilentlyContinue |
  Where-Object { "$($_.Direction)" -eq 'Inbound' } |
  Remove-NetFirewallRule -ErrorAction SilentlyContinue
try {
  New-NetFirewallRule -DisplayName 'Pelorin' -Description 'Lets phones on your Wi-Fi send photos to Pelorin' `
    -Direction Inbound -Program $env:AMBREL_EXE -Action Allow -Profile Any -Protocol TCP -ErrorAction Stop | Out-Null
} catch {
  exit 1
}
exit 0
)ps";

}  // namespace

std::string consentNotice() {
  return "Getting ready... If Windows asks \"Do you want to allow this app to make changes to your device?\", "
         "click Yes.\nThat lets phones on your Wi-Fi send photos. Windows only asks once.\n";
}

Result<std::string> checkFirewall(int) {
  auto r = powershell(kCheckScript).run();
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) return fail("exit status " + std::to_string(r->exitCode));
  return r->out;
}

Result<int> repairFirewall() {
  auto r = powershell(kElevateScript).run();
  if (!r) return std::unexpected(r.error());
  return r->exitCode;
}

Result<void> runFirewallFix(int) {
  auto r = powershell(kRepairScript).run();
  if (!r) return std::unexpected(r.error());
  if (r->exitCode != 0) return fail("exit status " + std::to_string(r->exitCode));
  return {};
}
