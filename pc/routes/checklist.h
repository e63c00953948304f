// The list an old computer sends to "check": which of its files the receiver already has.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// One file asked about: its relative path as the sender wrote it, its size, and the SHA-256 of
// its content in lower-case hex when the sender gave one.
struct CheckEntry {
  std::string p;
  int64_t s = 0;
  std::optional<std::string> h;
};

struct CheckList {
  std::string from;
  std::vector<CheckEntry> files;
};

// Decodes the first JSON value of body as an object with "from" (text) and "files" (objects with
// "p" text, "s" integer and "h" text); other keys are walked over, whatever follows the value is
// not read. The last of repeated keys counts and null stands for absent; a value of the wrong
// type, or a body that is no such object, gives nothing.
std::optional<CheckList> parseCheckList(std::string_view body);
