// The save place: the chosen folder, where everything arrives, and today's day folder. They are
// published together as one immutable value so readers without the state lock (the event log)
// always see a matching set.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/http.h"

struct App;

struct Place {
  std::filesystem::path chosen;  // as picked; empty means the default
  std::filesystem::path root;    // the save place
  std::filesystem::path day;     // the save place plus today's date
};

class PlaceStore {
 public:
  std::shared_ptr<const Place> get() const {
    std::lock_guard lock(mu_);
    return cur_;
  }
  void set(std::shared_ptr<const Place> p) {
    std::lock_guard lock(mu_);
    cur_ = std::move(p);
  }

 private:
  mutable std::mutex mu_;  // guards only the pointer swap
  std::shared_ptr<const Place> cur_ = std::make_shared<Place>();
};

// Works out the three paths for a chosen folder (pure; home is the user's profile folder).
Place makePlace(const std::string& chosen, const std::filesystem::path& home, TimePoint now);

std::optional<std::filesystem::path> placeFile(App& app);
// Sets the three paths and forgets the indexes of the old place. The caller holds the state lock.
void setPlace(App& app, const std::string& chosen);
void loadPlace(App& app);
std::string placeProblem(const Place& place);
std::string roomFor(App& app, int64_t size);
// The event log's file: in the save place, or in the settings folder while the place has a
// problem (settingsDir is asked only then).
std::filesystem::path logFileIn(const Place& place,
                                const std::function<std::optional<std::filesystem::path>()>& settingsDir);
// The text with every path inside the save place made relative to it (what clients are shown).
std::string withoutPlace(App& app, std::string text);
// Logs "error %d: %s" and answers {"error": message} with the status code, its paths made
// relative to the save place.
void jsonErr(App& app, http::Response& res, int code, std::string_view message);
// The drive a place lives on, as shown to a person: "E:\" on Windows, the mount's top on Linux.
// One per platform.
std::string driveName(const std::filesystem::path& root);
// What a person is told when the drive of the save place is full.
std::string fullText(App& app);
void placeHandler(App& app, http::Request& req, http::Response& res);

inline constexpr const char* kChoosePrompt = "Choose where Pelorin saves your photos (for example your external hard drive)";
