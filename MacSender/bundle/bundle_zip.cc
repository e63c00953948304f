// Build tool: writes "Pelorin for Mac.app" as a zip archive, every entry with its Unix mode in
// the external attributes (folders and the executable 0755, other files 0644), files deflated.
// Usage: mac-bundle-zip OUT.zip EXECUTABLE INFO.plist
#include <sys/stat.h>
#include <zip.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

namespace {

// The bundle's top folder. Its trailing slash makes each appended name a path inside the bundle
// and makes zip_dir_add see a directory.
constexpr const char* kApp = "Pelorin for Mac.app/";
constexpr time_t kTime = 1'700'000'000;  // a fixed time: the same build gives the same archive

// The Unix mode goes in the top 16 bits of the external attributes. Each step runs only if the one
// before it succeeded.
bool addDir(zip_t* za, const std::string& name) {
  zip_int64_t i = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_UTF_8);
  return i >= 0 && zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFDIR | 0755u) << 16) == 0 &&
         zip_file_set_mtime(za, i, kTime, 0) == 0;
}

// A null src, meaning the input could not be opened, fails at once. When zip_file_add fails the
// archive has not taken the source, so it is freed here.
bool addFile(zip_t* za, const std::string& name, zip_source_t* src, unsigned mode) {
  if (!src) return false;
  zip_int64_t i = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
  if (i < 0) {
    zip_source_free(src);
    return false;
  }
  return zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 9) == 0 &&
         zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (S_IFREG | mode) << 16) == 0 &&
         zip_file_set_mtime(za, i, kTime, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: mac-bundle-zip OUT.zip EXECUTABLE INFO.plist\n");
    return 2;
  }
  std::string out = argv[1];
  // The archive is built under OUT.zip.tmp and renamed only once it is complete. A leftover tmp
  // file is removed first, because ZIP_EXCL refuses an existing file.
  std::string tmp = out + ".tmp";
  std::filesystem::remove(tmp);
  int err = 0;
  zip_t* za = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (!za) {
    std::fprintf(stderr, "mac-bundle-zip: cannot create %s\n", tmp.c_str());
    return 1;
  }
  std::string app = kApp;
  // Passing sizeof minus one stores the 8 characters without the terminating NUL.
  static const char pkgInfo[] = "APPL????";
  // Each folder is added before its files, and the chain stops at the first failure. The offsets 0
  // and -1 read each input file whole.
  bool ok = addDir(za, app) && addDir(za, app + "Contents/") &&
            addFile(za, app + "Contents/Info.plist", zip_source_file(za, argv[3], 0, -1), 0644) &&
            addFile(za, app + "Contents/PkgInfo", zip_source_buffer(za, pkgInfo, sizeof pkgInfo - 1, 0), 0644) &&
            addDir(za, app + "Contents/MacOS/") &&
            addFile(za, app + "Contents/MacOS/Pelorin for Mac", zip_source_file(za, argv[2], 0, -1), 0755) &&
            addDir(za, app + "Contents/Resources/");
  if (!ok) {
    std::fprintf(stderr, "mac-bundle-zip: %s\n", zip_strerror(za));
    zip_discard(za);
    return 1;
  }
  // The archive is only written by zip_close; if closing fails the handle stays open and still has
  // to be discarded.
  if (zip_close(za) != 0) {
    std::fprintf(stderr, "mac-bundle-zip: %s\n", zip_strerror(za));
    zip_discard(za);
    return 1;
  }
  std::error_code ec;
  // The rename replaces any existing OUT.zip.
  std::filesystem::rename(tmp, out, ec);
  if (ec) {
    std::fprintf(stderr, "mac-bundle-zip: %s\n", ec.message().c_str());
    return 1;
  }
  return 0;
}
