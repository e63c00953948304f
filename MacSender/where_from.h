// Finding the receiver's address without typing: from the bundle's own folder name (the
// receiver names each download after its address), else from the download records the system
// keeps (the quarantine properties and the where-from attribute on a Mac; the download
// attributes browsers write on Linux).
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mac::WhereFrom {

// "IP:port/code" from a name ending in an address and a six-digit code.
std::optional<std::string> fromName(std::string_view name);
// "host:port/code" from an http URL whose path begins /c/<six digits>.
std::optional<std::string> parse(std::string_view url);
// The texts of a file's where-from record (empty when none).
std::vector<std::string> whereFroms(const std::filesystem::path& file);
// The bundle's quarantine download addresses (Mac only; empty elsewhere).
std::vector<std::string> quarantineURLs(const std::filesystem::path& bundle);
// The address found from the bundle (its name first) and the download records in home/Downloads.
std::optional<std::string> address(const std::filesystem::path& bundle, const std::filesystem::path& home);
// The running program's bundle: the enclosing "*.app" folder, else the executable's folder.
std::filesystem::path bundleOf(const std::filesystem::path& executable);

}  // namespace mac::WhereFrom
