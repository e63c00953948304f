// Tidy duplicates: files below the save place with identical contents keep one copy where it
// was; every other copy moves into the "Duplicates" folder, below the same relative folder.
#pragma once
#include <filesystem>
#include <string_view>
#include <vector>

#include "common/http.h"

struct App;

// Whether a file name (its part before the extension) ends in " (n)" or " n", as the names of
// copies do.
bool isCopyName(std::string_view name);
// The index of the copy to keep: no copy name first, then the earliest time, then the shortest
// path, then the earliest in the given order.
size_t pickKeeper(const std::vector<std::filesystem::path>& group);
// One whole run; the caller has set the state to running.
void runTidy(App& app);
void tidyHandler(App& app, http::Request& req, http::Response& res);
