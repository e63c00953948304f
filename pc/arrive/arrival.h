// One arrival, however a file comes in (start, pieces and finish; or an old computer's one
// request): a name held in the upload table, bytes written at their offset into the ".partial"
// file beside it, and a commit that puts the file in its place durably. The upload table is
// guarded by the state lock; an upload's open file is shared by its table entry and every piece
// being written, and the last holder closes it.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/clock.h"
#include "common/error.h"
#include "common/file.h"
#include "common/http.h"
#include "pc/state.h"

struct App;

// A decimal integer of 64 bits with an optional leading sign, as queries carry sizes, offsets
// and times; nothing for anything else or a number out of range.
std::optional<int64_t> parseInt64(std::string_view text);

// The ".partial" file an arrival is written into until it has its final name.
std::filesystem::path partialPath(const std::filesystem::path& final);

// What the caller decides under the state lock before an arrival takes a name.
enum class Go { On, Stop };

// Holds a free name for a new arrival in the upload table. The twins of name in folder are tried
// in turn (an empty folder: the arrival needs no name on the drive, as a speed test): each is
// asked of the drive without the state lock, then under it `decide` may stop the arrival (it has
// answered for it: the file is here already, too many are open), and a name that another upload
// holds sends the search on to the next twin. Otherwise `make` gives the id and the record for the
// name found (empty without a folder) and the record goes into the table; the first arrival into
// an empty table after five quiet seconds starts a new burst of the speed counter. decide and make
// run under the state lock. Returns the id, or nothing when decide stopped.
using DecideFn = std::function<Go(TimePoint now)>;
using MakeFn = std::function<std::pair<std::string, upload>(const std::filesystem::path& final, TimePoint now)>;
std::optional<std::string> holdName(App& app, const std::filesystem::path& folder, const std::string& name,
                                    const DecideFn& decide, const MakeFn& make);

// Lets go of the name an arrival holds: its record leaves the upload table.
void letGo(App& app, const std::string& id);

// Creates (or empties) the ".partial" file, open for reading and writing.
Result<std::unique_ptr<File>> openPartial(const std::filesystem::path& tmp);
// Claims size bytes of the drive for the ".partial" file at once, so that pieces arriving out of
// order need no moving. A claim that fails closes and deletes the file; its error tells a full
// drive by kind NoSpace.
Result<void> claimSpace(File& file, const std::filesystem::path& tmp, int64_t size);

// Writes n bytes at offset and starts them on their way to the drive, so that the flush before
// the rename has little left to do.
Result<void> writeAt(File& file, const char* data, size_t n, int64_t offset);

// A body's bytes copied into a file from an offset on.
struct Copied {
  int64_t bytes = 0;              // read from the body (and, without an error, written)
  std::optional<Error> readError;
  std::optional<Error> writeError;
};
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
// Reads a request's body as it arrives.
ReadFn bodyReader(http::Request& req);
// Reads up to limit bytes through read, until the body ends, and writes them into file from
// offset on (no file: they are read and thrown away). Stops at the first error.
Copied copyBody(const ReadFn& read, File* file, int64_t offset, int64_t limit);

// Where a complete arrival goes, and what it was asked as.
struct Landing {
  std::filesystem::path tmp;    // the ".partial" file, all bytes in it
  std::filesystem::path final;  // the name held for it
  std::string twinsOf;          // the name whose twins are tried when final was taken meanwhile
  int64_t size = 0;
  int64_t modified = 0;         // milliseconds since 1970 UTC; 0 or less: keep the time of writing
  std::string asked;            // the sender's own name for the have-set; empty: none
};
struct Committed {
  std::filesystem::path final;
  bool duplicate = false;  // identical content was already in the save place: the new copy is gone
};
// The ".partial" file as the committing request holds it: alone, or shared with the pieces still
// being written (an upload's file).
using HeldFile = std::variant<std::unique_ptr<File>, std::shared_ptr<File>>;
// Puts a complete arrival in its place so that "saved" survives a power cut: the times and the
// content reach the drive, the file is closed (by its last holder), it is renamed to its name (never
// replacing a file that appeared there meanwhile: the next free twin then), the folder is flushed,
// and only then is it indexed and recorded as saved. The record under id lets go of its name once
// the file has it, and on every failure. A failed flush deletes the ".partial" file; a failed
// rename leaves it.
Result<Committed> commitArrival(App& app, const std::string& id, HeldFile file, const Landing& l);

// Records a saved file: counters, recent list, have-set and the "saved" event.
void saved(App& app, const std::filesystem::path& final, int64_t size);
