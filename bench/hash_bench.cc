// Hashes files with the receiver's own fileHash and prints the digest and the seconds it took,
// so bench/ingest can set it beside "openssl dgst -sha256" on the same file.
#include <chrono>
#include <cstdio>

#include "common/fsutil.h"
#include "pc/arrive/dupes.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: hash_bench FILE...\n");
    return 2;
  }
  for (int i = 1; i < argc; ++i) {
    DupeIndex index;  // a fresh cache: every run reads the whole file
    auto t0 = std::chrono::steady_clock::now();
    std::string hex = index.fileHash(fromUtf8(argv[i]));
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (hex.empty()) {
      std::fprintf(stderr, "hash_bench: cannot read %s\n", argv[i]);
      return 1;
    }
    std::printf("%s %.6f %s\n", hex.c_str(), secs, argv[i]);
  }
  return 0;
}
