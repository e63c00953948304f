// The carried Mac archive, renamed per download with libzip: entries are renamed in place and
// libzip copies every unchanged entry's stored bytes as they are, never recompressing them.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>
#include <string>

#include "pc/routes/computer.h"
#include "pc/carried/mac_name.h"

namespace {

// Only entries whose names start with this folder are renamed.
constexpr std::string_view kBundle = "Pelorin for Mac.app/";

// A read-only view of archive bytes. The buffer source is created without ownership of the bytes,
// so they must outlive the reader.
struct ArchiveReader {
  zip_source_t* src = nullptr;
  zip_t* za = nullptr;
  explicit ArchiveReader(std::string_view bytes) {
    zip_error_t err;
    zip_error_init(&err);
    src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    zip_error_fini(&err);
    if (!src) return;
    zip_error_init(&err);
    za = zip_open_from_source(src, ZIP_RDONLY, &err);
    zip_error_fini(&err);
    // When opening fails, no archive owns the source, so it is freed here.
    if (!za) zip_source_free(src);
  }
  ~ArchiveReader() {
    if (za) zip_discard(za);  // frees src too
  }
};

// Compares the first four bytes with each known Mach-O magic; the caller must supply four bytes.
bool isMachO(const unsigned char* m) {
  static const unsigned char kMagics[][4] = {
      {0xfe, 0xed, 0xfa, 0xce}, {0xfe, 0xed, 0xfa, 0xcf}, {0xce, 0xfa, 0xed, 0xfe},
      {0xcf, 0xfa, 0xed, 0xfe}, {0xca, 0xfe, 0xba, 0xbe},  // universal binary
  };
  for (const auto& k : kMagics)
    if (std::memcmp(m, k, 4) == 0) return true;
  return false;
}

// The archive in memory as a zip source that libzip reads and writes back. Writing goes to a
// second string that replaces the first only when libzip commits, so a write that fails halfway
// leaves the bytes as they were. (libzip's own buffer source can, when it keeps the start of the
// archive and a later write fails, free memory it does not own.)
struct MemoryArchive {
  // The current archive bytes; reads come from here, and a commit replaces them.
  std::string data;
  // Bytes written during a write cycle, which become data only on commit.
  std::string out;
  zip_uint64_t pos = 0;
  zip_uint64_t outPos = 0;
  zip_error_t error{};

  // The C callback libzip calls; self is the MemoryArchive given to zip_source_function_create.
  static zip_int64_t call(void* self, void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<MemoryArchive*>(self)->handle(buf, len, cmd);
  }

  zip_int64_t handle(void* buf, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        // A read past the end returns 0, which libzip takes as end of data.
        zip_uint64_t k = pos < data.size() ? std::min<zip_uint64_t>(len, data.size() - pos) : 0;
        if (k) std::memcpy(buf, data.data() + pos, k);
        pos += k;
        return static_cast<zip_int64_t>(k);
      }
      case ZIP_SOURCE_CLOSE:
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_STAT: {
        if (len < sizeof(zip_stat_t)) return fail(ZIP_ER_INVAL);
        auto* st = static_cast<zip_stat_t*>(buf);
        zip_stat_init(st);
        st->size = data.size();
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        // Reports the last error set by fail or a failed seek.
        return zip_error_to_data(&error, buf, len);
      case ZIP_SOURCE_SEEK: {
        // The libzip helper reads the whence and offset from buf and rejects an offset outside the
        // data.
        zip_int64_t to = zip_source_seek_compute_offset(pos, data.size(), buf, len, &error);
        if (to < 0) return -1;
        pos = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos);
      case ZIP_SOURCE_BEGIN_WRITE:
        out.clear();
        outPos = 0;
        return 0;
      case ZIP_SOURCE_WRITE: {
        // After a seek past the end, the gap is filled with zero bytes before the write lands.
        if (outPos > out.size()) out.resize(outPos);
        size_t k = static_cast<size_t>(len);
        if (outPos + k > out.size()) out.resize(outPos + k);
        std::memcpy(out.data() + outPos, buf, k);
        outPos += k;
        return static_cast<zip_int64_t>(k);
      }
      case ZIP_SOURCE_SEEK_WRITE: {
        zip_int64_t to = zip_source_seek_compute_offset(outPos, out.size(), buf, len, &error);
        if (to < 0) return -1;
        outPos = static_cast<zip_uint64_t>(to);
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(outPos);
      case ZIP_SOURCE_COMMIT_WRITE:
        // The only place data changes on a write, so a rollback or failed close leaves data as it
        // was.
        data = std::move(out);
        out.clear();
        return 0;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        out.clear();
        return 0;
      case ZIP_SOURCE_REMOVE:
        data.clear();
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Tells libzip that every command of a writable source is handled here.
        return ZIP_SOURCE_SUPPORTS_WRITABLE;
      default:
        return fail(ZIP_ER_OPNOTSUPP);
    }
  }

  zip_int64_t fail(int code) {
    zip_error_set(&error, code, 0);
    return -1;
  }
};

}  // namespace

// Returns the archive with its bundle folder renamed for this host and code, or the bytes
// unchanged on any failure.
std::string namedMacHelper(std::string_view archive, std::string_view host, std::string_view code) {
  std::string carried(archive);
  auto folder = macBundleName(host, code);
  // A host that gives no folder name, such as one that is not IPv4, leaves the archive as it came.
  if (!folder || carried.empty()) return carried;

  MemoryArchive mem;
  mem.data = carried;
  zip_error_t err;
  zip_error_init(&err);
  // mem must outlive the archive: libzip calls back into it until zip_close or zip_discard.
  zip_source_t* src = zip_source_function_create(MemoryArchive::call, &mem, &err);
  zip_error_fini(&err);
  if (!src) return carried;
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, 0, &err);
  zip_error_fini(&err);
  if (!za) {
    // When opening fails, no archive owns the source, so it is freed here.
    zip_source_free(src);
    return carried;
  }

  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    // Raw names are compared byte for byte with the bundle prefix; the new name is given as UTF-8.
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) {
      zip_discard(za);
      return carried;
    }
    std::string_view old(name);
    if (!old.starts_with(kBundle)) continue;
    // The rest of the entry name is kept after the new folder: "Contents/MacOS/x" under the old
    // folder becomes that same path under the new one.
    std::string renamed = *folder + std::string(old.substr(kBundle.size()));
    if (zip_file_rename(za, static_cast<zip_uint64_t>(i), renamed.c_str(), ZIP_FL_ENC_UTF_8) != 0) {
      zip_discard(za);
      return carried;
    }
  }
  // Closing writes the whole archive through the source's write cycle and commits it into
  // mem.data; when that fails, the archive is discarded.
  if (zip_close(za) != 0) {
    zip_discard(za);
    return carried;
  }
  return std::move(mem.data);
}

// True when any file under the bundle's Contents/MacOS folder starts with a Mach-O magic. An empty
// archive, or one that does not open, gives false.
bool macHelperRunsOnMac(std::string_view archive) {
  if (archive.empty()) return false;
  ArchiveReader r(archive);
  if (!r.za) return false;
  constexpr std::string_view kPrograms = "Pelorin for Mac.app/Contents/MacOS/";
  zip_int64_t n = zip_get_num_entries(r.za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(r.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) continue;
    std::string_view entry(name);
    // Directory entries are skipped, since they have no contents to read.
    if (!entry.starts_with(kPrograms) || entry.ends_with('/')) continue;
    zip_file_t* f = zip_fopen_index(r.za, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    unsigned char magic[4] = {};
    zip_int64_t got = zip_fread(f, magic, sizeof magic);
    zip_fclose(f);
    // A file shorter than four bytes cannot match and is passed over.
    if (got == 4 && isMachO(magic)) return true;
  }
  return false;
}
