// A platform for unit tests: fixed folders and name, a folder dialog that answers what the test
// put in, and a record of every window, folder and file the receiver asked to open. The firewall
// answers through hooks a test may set; without them the check finds nothing to fix.
#pragma once
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/fsutil.h"
#include "pc/env.h"

class FakeEnv : public Env {
 public:
  std::optional<std::filesystem::path> settings;
  std::filesystem::path home;
  std::string host = "testbox";
  std::optional<uint64_t> free = std::nullopt;  // nullopt: the system did not answer
  std::string picked;                           // what the folder dialog answers
  std::vector<std::string> opened;              // URLs and folders the receiver asked to open
  std::vector<std::string> files;               // "open <file>" / "show <file>"
  std::vector<std::filesystem::path> recycled;  // files sent to the bin (they stay where they are)
  std::function<Result<std::string>()> firewallCheck;
  std::function<Result<int>()> firewallRepair;
  std::function<void(int)> onExit;  // besides recording the code
  std::atomic<int> exitCode{-1};

  std::optional<std::filesystem::path> settingsDir() override { return settings; }
  std::filesystem::path homeDir() override { return home; }
  std::string hostName() override { return host; }
  std::optional<uint64_t> freeSpace(const std::filesystem::path&) override { return free; }

  Result<void> openURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened.push_back(url);
    return {};
  }
  Result<std::string> chooseFolder(const std::string&) override { return picked; }
  Result<void> openFolder(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    opened.push_back(toUtf8(folder));
    return {};
  }
  Result<void> openFile(const std::filesystem::path& file) override {
    std::lock_guard lock(mu_);
    files.push_back("open " + toUtf8(file));
    return {};
  }
  void showInFolder(const std::filesystem::path& file) override {
    std::lock_guard lock(mu_);
    files.push_back("show " + toUtf8(file));
  }
  Result<void> toRecycleBin(const std::vector<std::filesystem::path>& paths) override {
    std::lock_guard lock(mu_);
    recycled.insert(recycled.end(), paths.begin(), paths.end());
    return {};
  }

  Result<std::string> checkFirewall() override { return firewallCheck ? firewallCheck() : std::string("OK"); }
  Result<int> repairFirewall() override { return firewallRepair ? firewallRepair() : 0; }

  void exit(int code) override {
    if (onExit) onExit(code);
    exitCode = code;  // last: a test waiting for it sees what onExit did
  }

 private:
  std::mutex mu_;
};
