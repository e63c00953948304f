// Looking after itself: older builds and left-over pieces removed at start, and the watch that
// ends the receiver once its window has gone and nothing is arriving.
#pragma once
#include <filesystem>
#include <optional>
#include <stop_token>

struct App;

// Deletes "Pelorin N" / "Haverly N" builds numbered below this version beside the executable.
void removeOlderBuilds(App& app, const std::optional<std::filesystem::path>& exe);
// Deletes ".partial" files in every day folder and at any depth of the sender folders.
void cleanPartials(App& app);
// One look of the watch: drops uploads untouched for 6 hours; true when the program is to end.
bool autoExitCheck(App& app);
// Every 5 seconds for the life of the process, until stop is requested; ends it through the
// platform's exit.
void autoExit(App& app, std::stop_token stop);
