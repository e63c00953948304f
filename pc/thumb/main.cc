// pelorin-thumb: the receiver's thumbnail helper on Linux. A long-lived child that says "READY",
// then answers one line per request line "<source>|<destination>|<pixels>" (both paths UTF-8 in
// standard Base64) with "OK" once the destination holds a JPEG whose longest side is <pixels>, or
// "ERR <reason>". Pictures go through libvips (shrink-on-load, EXIF orientation applied), RAW files
// through the largest JPEG preview the camera embedded, videos through a frame grabber.
// A file that crashes a decoder costs only this process; the receiver starts a new one.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include <libffmpegthumbnailer/videothumbnailerc.h>
#include <vips/vips.h>

namespace {

constexpr int kQuality = 85;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string extension(const std::string& path) {
  auto slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  auto dot = name.find_last_of('.');
  return dot == std::string::npos ? std::string() : lower(name.substr(dot));
}

bool oneOf(const std::string& ext, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), ext) != list.end();
}

bool isVideo(const std::string& ext) {
  return oneOf(ext, {".mp4", ".mov", ".m4v", ".avi", ".mts", ".m2ts", ".3gp", ".mkv", ".webm", ".wmv"});
}
bool isRaw(const std::string& ext) {
  return oneOf(ext, {".dng", ".cr2", ".cr3", ".crw", ".nef", ".nrw", ".arw", ".srf", ".sr2", ".raf", ".orf", ".rw2",
                     ".pef", ".srw", ".x3f", ".3fr", ".iiq", ".erf", ".raw"});
}

bool decodeBase64(std::string_view in, std::string& out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  out.clear();
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    int v = val(c);
    if (v < 0) return false;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return true;
}

std::string vipsError() {
  std::string e = vips_error_buffer();
  vips_error_clear();
  for (auto& c : e)
    if (c == '\n' || c == '\r') c = ' ';
  while (!e.empty() && e.back() == ' ') e.pop_back();
  return e.empty() ? std::string("cannot read this file") : e;
}

struct Unref {
  void operator()(VipsImage* im) const { g_object_unref(im); }
};
using Image = std::unique_ptr<VipsImage, Unref>;

// Saves beside the destination first and renames, so the destination is never a half-written JPEG.
std::string save(VipsImage* im, const std::string& dst) {
  std::string tmp = dst + ".tmp" + std::to_string(getpid());
  if (vips_jpegsave(im, tmp.c_str(), "Q", kQuality, "strip", TRUE, nullptr) != 0) {
    std::remove(tmp.c_str());
    return "ERR " + vipsError();
  }
  if (std::rename(tmp.c_str(), dst.c_str()) != 0) {
    std::string e = std::strerror(errno);
    std::remove(tmp.c_str());
    return "ERR " + e;
  }
  return "OK";
}

// Longest side exactly px, orientation applied, in sRGB.
std::string fromImage(VipsImage* thumb, const std::string& dst) { return save(thumb, dst); }

std::string picture(const std::string& src, const std::string& dst, int px) {
  VipsImage* out = nullptr;
  if (vips_thumbnail(src.c_str(), &out, px, "height", px, "fail_on", VIPS_FAIL_ON_ERROR, nullptr) != 0)
    return "ERR " + vipsError();
  Image im(out);
  return fromImage(im.get(), dst);
}

// The whole file mapped read-only.
struct Mapped {
  const unsigned char* data = nullptr;
  size_t size = 0;
  ~Mapped() {
    if (data) munmap(const_cast<unsigned char*>(data), size);
  }
};

bool mapFile(const std::string& path, Mapped& m) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0 || st.st_size <= 0) {
    close(fd);
    return false;
  }
  void* p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  close(fd);
  if (p == MAP_FAILED) return false;
  m.data = static_cast<const unsigned char*>(p);
  m.size = static_cast<size_t>(st.st_size);
  return true;
}

// The largest JPEG a RAW file carries: every start of a JPEG stream is tried as a picture (a
// camera stores its full preview, a smaller one and often a tiny EXIF thumbnail; the sensor data
// itself is lossless JPEG, which the JPEG decoder refuses and so drops out).
std::string rawPreview(const std::string& src, const std::string& dst, int px) {
  Mapped m;
  if (!mapFile(src, m)) return std::string("ERR cannot read ") + std::strerror(errno);
  size_t best = 0, bestArea = 0;
  int tried = 0;
  for (size_t i = 0; i + 3 < m.size && tried < 64;) {
    const void* hit = std::memchr(m.data + i, 0xFF, m.size - i - 3);
    if (!hit) break;
    size_t at = static_cast<const unsigned char*>(hit) - m.data;
    i = at + 1;
    if (m.data[at + 1] != 0xD8 || m.data[at + 2] != 0xFF) continue;
    ++tried;
    VipsImage* head = vips_image_new_from_buffer(m.data + at, m.size - at, "", "access",
                                                 VIPS_ACCESS_SEQUENTIAL, nullptr);
    if (!head) {
      vips_error_clear();
      continue;
    }
    size_t area = static_cast<size_t>(head->Xsize) * static_cast<size_t>(head->Ysize);
    g_object_unref(head);
    if (area > bestArea) {
      bestArea = area;
      best = at;
    }
  }
  if (!bestArea) return "ERR no preview in this RAW file";
  VipsImage* out = nullptr;
  if (vips_thumbnail_buffer(const_cast<unsigned char*>(m.data + best), m.size - best, &out, px, "height", px,
                            nullptr) != 0)
    return "ERR " + vipsError();
  Image im(out);
  return fromImage(im.get(), dst);
}

std::string video(video_thumbnailer* vt, image_data* frame, const std::string& src, const std::string& dst,
                  int px) {
  vt->thumbnail_image_type = Rgb;
  video_thumbnailer_set_size(vt, 0, 0);  // the frame as it is; libvips makes the size
  if (video_thumbnailer_generate_thumbnail_to_buffer(vt, src.c_str(), frame) != 0 || !frame->image_data_ptr ||
      frame->image_data_width <= 0 || frame->image_data_height <= 0)
    return "ERR no picture in this video";
  VipsImage* raw = vips_image_new_from_memory(frame->image_data_ptr, frame->image_data_size,
                                              frame->image_data_width, frame->image_data_height, 3,
                                              VIPS_FORMAT_UCHAR);
  if (!raw) return "ERR " + vipsError();
  Image in(raw);
  VipsImage* out = nullptr;
  if (vips_thumbnail_image(in.get(), &out, px, "height", px, nullptr) != 0) return "ERR " + vipsError();
  Image im(out);
  return fromImage(im.get(), dst);
}

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  g_setenv("VIPS_WARNING", "0", TRUE);
  if (VIPS_INIT(argv[0])) {
    std::fprintf(stderr, "pelorin-thumb: libvips did not start\n");
    return 1;
  }
  // A long life over many files: nothing is kept between requests.
  vips_cache_set_max(0);
  vips_concurrency_set(std::max(1, std::min(4, static_cast<int>(sysconf(_SC_NPROCESSORS_ONLN)))));
  video_thumbnailer* vt = video_thumbnailer_create();
  image_data* frame = video_thumbnailer_create_image_data();
  vt->seek_percentage = 10;

  std::ios::sync_with_stdio(false);
  std::cout << "READY" << std::endl;
  std::string line, src, dst;
  while (std::getline(std::cin, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string answer;
    auto a = line.find('|');
    auto b = a == std::string::npos ? a : line.find('|', a + 1);
    int px = 0;
    if (b == std::string::npos || !decodeBase64(std::string_view(line).substr(0, a), src) ||
        !decodeBase64(std::string_view(line).substr(a + 1, b - a - 1), dst) ||
        (px = std::atoi(line.c_str() + b + 1)) <= 0 || px > 8192 || src.empty() || dst.empty()) {
      answer = "ERR bad request";
    } else {
      std::string ext = extension(src);
      if (isVideo(ext))
        answer = video(vt, frame, src, dst, px);
      else if (isRaw(ext))
        answer = rawPreview(src, dst, px);
      else
        answer = picture(src, dst, px);
    }
    std::cout << answer << std::endl;
  }
  video_thumbnailer_destroy_image_data(frame);
  video_thumbnailer_destroy(vt);
  vips_shutdown();
  return 0;
}
