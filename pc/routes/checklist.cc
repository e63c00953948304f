/*
 * Decodes a check list with nlohmann's SAX interface. A stack of contexts records where each event
 * stands: the top object, the files array, one entry, or a skipped container. Keys set topKey_ or
 * entryKey_, and each scalar or container event then fills the matching field or marks it bad. An
 * entry is appended when it closes, but only if none of its fields is bad.
 */
#include "pc/routes/checklist.h"

#include <climits>

#include <nlohmann/json.hpp>

namespace {

// Only A–F are lowered, by adding 32: "ABCDEF09" becomes "abcdef09". Other characters stay as they
// are.
std::string lowerHex(std::string s) {
  for (auto& c : s)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c + 32);
  return s;
}

// Reads a check list as the parser reports it, without building the whole document: "from" and
// the "files" entries are kept, everything else is only walked over. The rules are those of the
// whole document: the last of repeated keys counts, null stands for absent, and a key of the wrong
// type makes the list bad.
class CheckListReader {
 public:
  using json = nlohmann::json;

  std::string from;
  std::vector<CheckEntry> files;

  // The flags for single entry fields feed into filesBad_ when their entry closes, so only these
  // two flags matter here.
  bool bad() const { return fromBad_ || filesBad_; }

  bool null() { return scalar(Scalar::Null); }
  bool boolean(bool) { return scalar(Scalar::Other); }
  // Negative sizes arrive here and are kept, such as -5.
  bool number_integer(json::number_integer_t v) {
    if (inEntryField(Field::S)) {
      entry_.s = v;
      sBad_ = false;
      return true;
    }
    return scalar(Scalar::Other);
  }
  // nlohmann reports non-negative integers as unsigned. Anything above INT64_MAX, such as
  // 9223372036854775808, makes the size bad.
  bool number_unsigned(json::number_unsigned_t v) {
    if (inEntryField(Field::S)) {
      sBad_ = v > static_cast<uint64_t>(INT64_MAX);
      if (!sBad_) entry_.s = static_cast<int64_t>(v);
      return true;
    }
    return scalar(Scalar::Other);
  }
  bool number_float(json::number_float_t, const json::string_t&) { return scalar(Scalar::Other); }
  bool string(json::string_t& v) {
    if (inEntryField(Field::P)) {
      entry_.p = std::move(v);
      pBad_ = false;
      return true;
    }
    if (inEntryField(Field::H)) {
      entry_.h = lowerHex(std::move(v));
      hBad_ = false;
      return true;
    }
    // from is taken only at the top level, so a "from" key inside an entry or a skipped container
    // is ignored.
    if (!stack_.empty() && stack_.back() == Ctx::Top && topKey_ == Field::From) {
      from = std::move(v);
      fromBad_ = false;
      return true;
    }
    return scalar(Scalar::Other);
  }
  bool binary(json::binary_t&) { return scalar(Scalar::Other); }
  bool start_object(std::size_t) { return open(true); }
  bool start_array(std::size_t) { return open(false); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  // Keys inside the files array or a skipped container change nothing. The last key seen at each
  // level decides where the next value goes.
  bool key(json::string_t& k) {
    if (stack_.back() == Ctx::Top) {
      topKey_ = k == "from" ? Field::From : k == "files" ? Field::Files : Field::None;
    } else if (stack_.back() == Ctx::Entry) {
      entryKey_ = k == "p" ? Field::P : k == "s" ? Field::S : k == "h" ? Field::H : Field::None;
    }
    return true;
  }
  // Returning false stops the parse, so sax_parse reports failure.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

 private:
  enum class Ctx { Top, Files, Entry, Skip };
  enum class Field { None, From, Files, P, S, H };
  enum class Scalar { Null, Other };

  bool inEntryField(Field f) const { return !stack_.empty() && stack_.back() == Ctx::Entry && entryKey_ == f; }

  // A value that is not a container, in whatever place it stands.
  bool scalar(Scalar kind) {
    // A bare scalar as the whole body gives false, so the parse fails.
    if (stack_.empty()) return false;  // the list itself must be an object
    bool isNull = kind == Scalar::Null;
    switch (stack_.back()) {
      case Ctx::Top:
        if (topKey_ == Field::From) {
          from.clear();
          // A null from or files clears the field without making it bad. Any other scalar of the
          // wrong type makes it bad.
          fromBad_ = !isNull;
        } else if (topKey_ == Field::Files) {
          files.clear();
          filesBad_ = !isNull;
        }
        break;
      case Ctx::Files:
        // A null counts as bad here too.
        filesBad_ = true;  // every entry is an object
        break;
      case Ctx::Entry:
        if (entryKey_ == Field::P) {
          entry_.p.clear();
          pBad_ = !isNull;
        } else if (entryKey_ == Field::S) {
          entry_.s = 0;
          sBad_ = !isNull;
        } else if (entryKey_ == Field::H) {
          entry_.h.reset();
          hBad_ = !isNull;
        }
        break;
      case Ctx::Skip:
        break;
    }
    return true;
  }

  bool open(bool object) {
    if (stack_.empty()) {
      // The document must open with an object. An array at the top fails the parse.
      if (!object) return false;
      stack_.push_back(Ctx::Top);
      return true;
    }
    Ctx next = Ctx::Skip;
    switch (stack_.back()) {
      case Ctx::Top:
        if (topKey_ == Field::From) {
          from.clear();
          fromBad_ = true;
        } else if (topKey_ == Field::Files) {
          // A repeated "files" clears the earlier list, so only the later list is kept. An object
          // given as files is bad.
          files.clear();
          filesBad_ = object;
          if (!object) next = Ctx::Files;
        }
        break;
      case Ctx::Files:
        if (object) {
          next = Ctx::Entry;
          // Each entry starts empty, and its field flags are cleared.
          entry_ = CheckEntry{};
          entryKey_ = Field::None;
          pBad_ = sBad_ = hBad_ = false;
        } else {
          filesBad_ = true;
        }
        break;
      case Ctx::Entry:
        // A container under p, s or h makes that field bad. A container under any other key is
        // walked over as Skip.
        if (entryKey_ == Field::P || entryKey_ == Field::S || entryKey_ == Field::H) {
          (entryKey_ == Field::P ? pBad_ : entryKey_ == Field::S ? sBad_ : hBad_) = true;
        }
        break;
      case Ctx::Skip:
        break;
    }
    stack_.push_back(next);
    return true;
  }

  bool close() {
    Ctx done = stack_.back();
    stack_.pop_back();
    if (done == Ctx::Entry) {
      // A bad field rejects the whole list rather than only dropping the entry.
      if (pBad_ || sBad_ || hBad_) {
        filesBad_ = true;
      } else {
        files.push_back(std::move(entry_));
      }
    }
    return true;
  }

  std::vector<Ctx> stack_;
  Field topKey_ = Field::None;
  Field entryKey_ = Field::None;
  CheckEntry entry_;
  bool fromBad_ = false, filesBad_ = false, pBad_ = false, sBad_ = false, hBad_ = false;
};

}  // namespace

std::optional<CheckList> parseCheckList(std::string_view body) {
  CheckListReader list;
  // The strict argument is false, so text after the first complete value is not read.
  if (!nlohmann::json::sax_parse(body, &list, nlohmann::json::input_format_t::json, false) || list.bad())
    return std::nullopt;
  return CheckList{std::move(list.from), std::move(list.files)};
}
