// The status the window polls, and the values it is made of.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

#include "common/clock.h"

struct App;

// Builds the status object; the caller holds the state lock. Also the window's sign of life.
nlohmann::json statusObject(App& app);
// Hour and minute of last activity, "0932"; empty when there has been none.
std::string lastAt(TimePoint lastActivity);
// Whole seconds since last activity; 0 when there has been none.
int64_t idleFor(TimePoint lastActivity, TimePoint now);
// Replaces the desktop page's placeholders.
std::string fillDesktopPage(App& app, std::string_view page);
