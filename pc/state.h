// The receiver's shared run-time record and the state lock that guards all of it.
// Lock order where two are held: state lock, then the firewall or away lock, then the
// direct-route lock. The index lock (dupes.h) is never held together with the state lock; the
// log lock is innermost.
#pragma once
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "common/clock.h"
#include "common/file.h"

// One file being received.
struct upload {
  // Shared with every piece still being written, so closing here never lets a write land in a
  // reused descriptor: the last holder closes it. Null once the upload has let go of it.
  std::shared_ptr<File> f;
  std::filesystem::path tmp;
  std::filesystem::path final;
  std::string name;
  int64_t size = 0;
  int64_t modified = 0;
  std::string asked;
  bool test = false;
  // A start still making its ".partial" file: the entry holds the name meanwhile, takes no pieces.
  bool opening = false;
  std::map<int64_t, int64_t> got;  // the pieces received, by offset (the longest at each)
  // What arrived as byte ranges, start -> end, merged where they touch: finish needs exactly
  // [0, size) covered, however the pieces overlapped.
  std::map<int64_t, int64_t> covered;
  int64_t gotBytes = 0;  // bytes covered
  TimePoint touched{};
  std::string client;  // the sender's address without its port: open uploads are bounded per client
};

// One entry of the recent list.
struct doneFile {
  std::string Name;
  std::string Rel;
  int64_t Size = 0;
  std::string At;
};

struct sample {
  TimePoint t;
  int64_t b = 0;
  int64_t burst = 0;  // which burst the count belongs to: counts of different bursts don't compare
};

// The tidy run, guarded by the state lock.
struct TidyState {
  bool running = false;
  int64_t done = 0;
  int64_t total = 0;
  int64_t moved = 0;
  int64_t bytes = 0;
  std::string message;
};

struct State {
  std::mutex mu;  // the state lock; everything below is guarded by it

  std::map<std::string, upload> uploads;
  int64_t nextId = 1;
  std::string runPrefix;  // makes upload ids differ from one run to the next
  int64_t files = 0;
  int64_t bytes = 0;
  int64_t skipped = 0;
  int64_t speedCounter = 0;
  int64_t burst = 0;  // goes up each time the speed counter starts again at 0
  TimePoint lastActivity{};  // zero until the first event
  TimePoint windowLastSeen{};
  std::map<std::string, TimePoint> phonesSeen;
  std::map<std::string, TimePoint> computersSeen;
  std::deque<doneFile> recent;
  std::optional<std::unordered_set<std::string>> haveSet;
  bool choosing = false;
  TimePoint pickerOpenedAt{};  // zero when not picking
  std::vector<sample> samples;
  TidyState tidy;
};

inline bool isSet(TimePoint t) { return t != TimePoint{}; }
