// The sender's platform for tests: plain folders, a dialog that answers what the test put in, a
// recycle bin that deletes. The receiver and the clock are tests/support's FakeReceiver and
// StepClock.
#pragma once
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "tests/support/fake_receiver.h"
#include "tests/support/step_clock.h"
#include "wendrel/platform.h"

namespace wendrel {

class FakePlatform : public SenderPlatform {
 public:
  std::filesystem::path homeDir;
  std::map<std::string, std::string> known;
  std::string dialogAnswer;
  std::string downloadAddress;
  std::optional<std::filesystem::path> addressPath;
  std::vector<std::filesystem::path> recycled;
  std::set<std::filesystem::path> unreadable;  // fileSha256 fails for these

  std::filesystem::path home() override { return homeDir; }
  std::string knownFolder(const std::string& name) override { return known.contains(name) ? known[name] : ""; }
  Result<std::string> chooseFolder() override { return dialogAnswer; }
  void openWindow(const std::string&) override {}
  std::string addressFromDownload() override { return downloadAddress; }
  std::optional<std::filesystem::path> addressFile() override { return addressPath; }
  void recycle(const std::vector<std::filesystem::path>& paths) override {
    for (const auto& p : paths) {
      recycled.push_back(p);
      std::filesystem::remove(p);
    }
  }
  Result<std::string> fileSha256(const std::filesystem::path& path) override {
    if (unreadable.contains(path)) return fail("unreadable");
    auto text = readAll(path);
    return "sha-of-" + std::to_string(std::hash<std::string>{}(text));
  }
  static std::string readAll(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace wendrel
