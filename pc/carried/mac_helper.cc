// The carried Mac archive, renamed per download with libzip: entries are renamed in place and
// libzip copies every unchanged entry's stored bytes as they are, never recompressing them.
#include <zip.h>

#include <cstring>
#include <memory>
#include <string>

#include "pc/computer.h"
#include "pc/carried/mac_name.h"

namespace {

constexpr std::string_view kBundle = "Pelorin for Mac.app/";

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
    if (!za) zip_source_free(src);
  }
  ~ArchiveReader() {
    if (za) zip_discard(za);  // frees src too
  }
};

bool isMachO(const unsigned char* m) {
  static const unsigned char kMagics[][4] = {
      {0xfe, 0xed, 0xfa, 0xce}, {0xfe, 0xed, 0xfa, 0xcf}, {0xce, 0xfa, 0xed, 0xfe},
      {0xcf, 0xfa, 0xed, 0xfe}, {0xca, 0xfe, 0xba, 0xbe},  // universal binary
  };
  for (const auto& k : kMagics)
    if (std::memcmp(m, k, 4) == 0) return true;
  return false;
}

}  // namespace

std::string namedMacHelper(std::string_view archive, std::string_view host, std::string_view code) {
  std::string carried(archive);
  auto folder = macBundleName(host, code);
  if (!folder || carried.empty()) return carried;

  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(carried.data(), carried.size(), 0, &err);
  zip_error_fini(&err);
  if (!src) return carried;
  zip_source_keep(src);  // it holds the new archive once the archive is closed
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> keep(src, zip_source_free);
  zip_error_init(&err);
  zip_t* za = zip_open_from_source(src, 0, &err);
  zip_error_fini(&err);
  if (!za) {
    zip_source_free(src);  // the hold taken for an archive that never opened
    return carried;
  }

  zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!name) {
      zip_discard(za);
      return carried;
    }
    std::string_view old(name);
    if (!old.starts_with(kBundle)) continue;
    std::string renamed = *folder + std::string(old.substr(kBundle.size()));
    if (zip_file_rename(za, static_cast<zip_uint64_t>(i), renamed.c_str(), ZIP_FL_ENC_UTF_8) != 0) {
      zip_discard(za);
      return carried;
    }
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return carried;
  }

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || !(st.valid & ZIP_STAT_SIZE) || zip_source_open(src) != 0) return carried;
  std::string out(st.size, '\0');
  zip_int64_t got = zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) return carried;
  return out;
}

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
    if (!entry.starts_with(kPrograms) || entry.ends_with('/')) continue;
    zip_file_t* f = zip_fopen_index(r.za, static_cast<zip_uint64_t>(i), 0);
    if (!f) continue;
    unsigned char magic[4] = {};
    zip_int64_t got = zip_fread(f, magic, sizeof magic);
    zip_fclose(f);
    if (got == 4 && isMachO(magic)) return true;
  }
  return false;
}
