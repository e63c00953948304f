// Moving a chosen set of files to another folder or drive, or to the system's bin, as one
// background job at a time; and opening one file or showing it in the file manager.
#pragma once
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/http.h"

struct App;

struct ActionState {
  std::mutex mu;  // the action lock: guards everything below
  std::condition_variable ended;  // told whenever a job ends
  bool running = false;
  int64_t done = 0;
  int64_t total = 0;
  int64_t failed = 0;
  std::string message;
};

// Moves one file: a rename, else a copy through "<destination>.partial" that keeps the time and
// deletes the source only once the destination has its final name. Never replaces a file.
Result<void> moveFile(const std::filesystem::path& src, const std::filesystem::path& dst);
// Whether path is folder itself or lies below it.
bool inside(const std::filesystem::path& path, const std::filesystem::path& folder);

// The action state as the page reads it.
nlohmann::ordered_json actionJson(App& app);

void actionHandler(App& app, http::Request& req, http::Response& res);
void openFileHandler(App& app, http::Request& req, http::Response& res);

// The platform's parts (one implementation each per platform).
// Sends the files to the system's bin (the freedesktop Trash on Linux); the last error, if any.
Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths);
// Opens a file with its default application, without waiting.
Result<void> openWithDefaultApp(const std::filesystem::path& file);
// Shows the file selected in the file manager (or at least its folder), without waiting.
void showInFileManager(const std::filesystem::path& file);

inline constexpr const char* kMovePrompt = "Choose the folder or drive to move these photos to";
