#include "pc/app.h"
#include "pc/handlers.h"

// Until the firewall check exists the receiver counts it as passed.
void startFirewallRepair(App&) {}
