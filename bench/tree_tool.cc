// A helper of bench/computer: "make DIR DIRS FILES" makes DIRS folders of FILES one-byte files
// (d0000/f00000.jpg ...); "stat" stats every path read from standard input and prints the
// seconds it took and how many were files of one byte: the baseline the receiver's check is
// measured against.
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "make") {
    int dirs = std::atoi(argv[3]), files = std::atoi(argv[4]);
    for (int d = 0; d < dirs; ++d) {
      char dir[32];
      std::snprintf(dir, sizeof dir, "d%04d", d);
      std::filesystem::path p = std::filesystem::path(argv[2]) / dir;
      std::filesystem::create_directories(p);
      for (int f = 0; f < files; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "f%05d.jpg", d * files + f);
        std::ofstream(p / name, std::ios::binary) << 'x';
      }
    }
    return 0;
  }
  if (argc == 2 && std::string(argv[1]) == "stat") {
    std::vector<std::string> paths;
    for (std::string line; std::getline(std::cin, line);)
      if (!line.empty()) paths.push_back(line);
    auto t0 = std::chrono::steady_clock::now();
    size_t found = 0;
    for (const auto& p : paths) {
      struct stat st;
      if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 1) ++found;
    }
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - t0;
    std::printf("%.6f %zu\n", took.count(), found);
    return 0;
  }
  std::fprintf(stderr, "usage: tree_tool make DIR DIRS FILES | tree_tool stat < paths\n");
  return 2;
}
