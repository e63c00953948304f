/*
 * Entry::main looks for modes in a fixed order: help, then a folder send (which needs both
 * --folder and --to), then --check-address, --name and --where-from. It returns nothing when none
 * applies, which tells the caller to open the window. FolderTest::run makes an Uploader, lists the
 * folder, asks the receiver which files it already has and sends the rest one at a time. It adds
 * up the bytes reported during each send and ends by printing a count, a byte total and the time
 * taken.
 */
#include "MacSender/entry.h"

#include <cstdio>
#include <mutex>

#include "MacSender/mover.h"
#include "MacSender/uploader.h"
#include "MacSender/where_from.h"

namespace mac {

namespace {
// The test checks that this text begins with "Usage: pelorin-for-mac" and names every option, so
// keep both when editing it.
constexpr const char* kUsage =
    "Usage: pelorin-for-mac [option]\n"
    "Without an option, opens Pelorin for Mac's window.\n"
    "  --folder FOLDER --to ADDRESS  sends every file of FOLDER to the receiver at ADDRESS\n"
    "  --check-address TEXT          prints the receiver's address that TEXT stands for\n"
    "  --name NAME                   prints the address a bundle named NAME was made for\n"
    "  --where-from                  prints the address this bundle was downloaded from\n"
    "  --help                        prints this text\n";
}  // namespace

int FolderTest::run(const std::filesystem::path& folder, const std::string& to, const EntryEnv& env,
                    std::ostream& out) {
  // Every failure is printed as one line starting with "FAILED: " and gives exit status 1.
  auto up = Uploader::make(to, env.client, *env.clock);
  if (!up) {
    out << "FAILED: " << up.error().description() << "\n";
    return 1;
  }
  // false lists every regular file, not only photos and videos.
  auto items = folderItems(folder, false);
  std::vector<CheckEntry> entries;
  // No content hash is given, so this check goes by path and size only.
  for (const auto& it : items) entries.push_back({it.rel, it.size, std::nullopt});
  // The answer holds indices into entries; entries mirror items one to one, so the same index i
  // selects the item below.
  auto have = (*up)->alreadyThere(entries);
  if (!have) {
    out << "FAILED: " << have.error().description() << "\n";
    return 1;
  }
  out << "found " << items.size() << ", already there " << have->size() << "\n" << std::flush;
  TimePoint started = env.clock->now();
  std::mutex mu;
  long long total = 0;  // guarded by mu: the piece workers report from several threads
  int sent = 0;
  for (size_t i = 0; i < items.size(); i++) {
    if (have->contains(i)) continue;
    // The callback may run on several threads at once, so it only adds n to total under mu.
    auto r = sendItem(items[i], **up, nullptr, [&](int64_t n) {
      std::lock_guard lock(mu);
      total += n;
    });
    // The first failed item ends the run; items sent before it stay on the receiver, and sent
    // counts only items that finished.
    if (!r) {
      out << "FAILED: " << r.error().description() << "\n";
      return 1;
    }
    sent++;
  }
  // The time comes from env.clock, so a test clock gives a fixed duration.
  double secs = std::chrono::duration<double>(env.clock->now() - started).count();
  char buf[128];
  std::snprintf(buf, sizeof buf, " files, %lld bytes in %.1f s", total, secs);
  out << "sent " << sent << buf << "\n";
  return 0;
}

// args[0] is the program name, so both scans start at index 1.
std::optional<int> Entry::main(const std::vector<std::string>& args, const EntryEnv& env, std::ostream& out) {
  // An option's value is the argument right after its first occurrence.
  auto value = [&](std::string_view opt) -> std::optional<std::string> {
    // Only the first occurrence counts, and an option given as the last argument has no value; for
    // example "--to" at the very end yields nothing.
    for (size_t i = 1; i < args.size(); i++)
      if (args[i] == opt) return i + 1 < args.size() ? std::optional(args[i + 1]) : std::nullopt;
    return std::nullopt;
  };
  auto present = [&](std::string_view opt) {
    for (size_t i = 1; i < args.size(); i++)
      if (args[i] == opt) return true;
    return false;
  };
  // Help is checked before any other mode, so "--folder X --to Y --help" prints the usage and
  // sends nothing.
  if (present("--help") || present("-h")) {
    out << kUsage;
    return 0;
  }
  auto folder = value("--folder");
  auto to = value("--to");
  // With only one of the two options, the folder send is skipped and the later modes are tried,
  // which may end in the window.
  if (folder && to) return FolderTest::run(std::filesystem::path(*folder), *to, env, out);
  if (auto text = value("--check-address")) {
    auto base = Uploader::normalize(*text);
    // An address that cannot be normalized prints "bad" but still exits with 0.
    out << "normalized: " << base.value_or("bad") << "\n";
    return 0;
  }
  if (auto text = value("--name")) {
    out << "from name: " << WhereFrom::fromName(*text).value_or("none") << "\n";
    return 0;
  }
  if (present("--where-from")) {
    out << "address: " << WhereFrom::address(env.bundle, env.home).value_or("none") << "\n";
    return 0;
  }
  // No mode applied: the caller opens the window.
  return std::nullopt;
}

}  // namespace mac
