// The list an old computer sends to "check": the streaming parser keeps exactly what the whole
// document says under its rules (the last of repeated keys counts, null stands for absent, a value
// of the wrong type makes the list bad), and only the first JSON value is read.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "pc/routes/checklist.h"

namespace {
using json = nlohmann::json;

// The same list read from the whole document.
std::optional<CheckList> fromDocument(const json& j) {
  if (!j.is_object()) return std::nullopt;
  CheckList list;
  auto text = [](const json& o, const char* key, std::string& out) {
    auto it = o.find(key);
    if (it == o.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!text(j, "from", list.from)) return std::nullopt;
  auto files = j.find("files");
  if (files == j.end() || files->is_null()) return list;
  if (!files->is_array()) return std::nullopt;
  for (const auto& e : *files) {
    if (!e.is_object()) return std::nullopt;
    CheckEntry entry;
    if (!text(e, "p", entry.p)) return std::nullopt;
    if (auto s = e.find("s"); s != e.end() && !s->is_null()) {
      if (s->is_number_unsigned() && s->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
      if (!s->is_number_integer()) return std::nullopt;
      entry.s = s->get<int64_t>();
    }
    std::string h;
    if (auto it = e.find("h"); it != e.end() && !it->is_null()) {
      if (!text(e, "h", h)) return std::nullopt;
      for (auto& c : h)
        if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
      entry.h = h;
    }
    list.files.push_back(std::move(entry));
  }
  return list;
}

bool same(const CheckList& a, const CheckList& b) {
  if (a.from != b.from || a.files.size() != b.files.size()) return false;
  for (size_t i = 0; i < a.files.size(); ++i)
    if (a.files[i].p != b.files[i].p || a.files[i].s != b.files[i].s || a.files[i].h != b.files[i].h) return false;
  return true;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto got = parseCheckList(body);
  // The first value as a document, whatever follows it.
  json j;
  nlohmann::detail::json_sax_dom_parser<json> dom(j, false);
  bool parsed = json::sax_parse(body, &dom, json::input_format_t::json, false);
  auto want = parsed ? fromDocument(j) : std::nullopt;
  if (got.has_value() != want.has_value()) std::abort();
  if (got && !same(*got, *want)) std::abort();
  return 0;
}
