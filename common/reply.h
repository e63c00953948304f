// Reply helpers shared by every program: JSON objects (keys ascending, one object and a line
// feed), plain-text refusals, and the file responder with byte ranges and conditional requests.
#pragma once
#include <filesystem>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/http.h"

namespace http {

// One JSON object followed by a line feed; no content type unless the caller sets one.
void sendJson(Response& res, int status, const nlohmann::json& value);
// The text and a line feed, "text/plain; charset=utf-8".
void sendText(Response& res, int status, std::string_view text);
// 404 "404 page not found".
void notFound(Response& res);
// The JSON error body {"error": message} with the status; no logging (see jsonErr).
void sendJsonError(Response& res, int status, std::string_view message);

// Content type by the name's extension; "application/octet-stream" when unknown.
std::string contentTypeFor(const std::filesystem::path& path);

// Serves a file: content type by extension, byte ranges, If-Modified-Since and If-Range,
// 404 "404 page not found" when missing. Headers already set on res are kept.
void serveFile(Request& req, Response& res, const std::filesystem::path& path);

// HTTP date text ("Sun, 06 Nov 1994 08:49:37 GMT") and its parser.
std::string httpDate(int64_t unixSeconds);
std::optional<int64_t> parseHttpDate(std::string_view text);

}  // namespace http
