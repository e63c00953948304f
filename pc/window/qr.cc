/*
 * Encodes text as a QR symbol with libqrencode and renders it with libpng into an in-memory grey
 * PNG. Modules are scaled to the requested size, with a light border four modules wide.
 */
#include "pc/window/qr.h"

#include <png.h>
#include <qrencode.h>

#include <vector>

namespace {
// libpng's write callback appends each chunk to the std::string given as the io pointer.
void pngWrite(png_structp png, png_bytep data, png_size_t len) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), len);
}
void pngFlush(png_structp) {}
}  // namespace

std::string qrPngBytes(const std::string& text, int size) {
  QRcode* qr = QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1);
  if (!qr) return {};
  const int quiet = 4, modules = qr->width + 2 * quiet;
  std::vector<unsigned char> row(static_cast<size_t>(size));
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  // libpng reports errors by jumping back here; both libraries' objects are freed and an empty
  // result is returned.
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    QRcode_free(qr);
    return {};
  }
  png_set_write_fn(png, &out, pngWrite, pngFlush);
  png_set_IHDR(png, info, static_cast<png_uint_32>(size), static_cast<png_uint_32>(size), 8, PNG_COLOR_TYPE_GRAY,
               PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (int y = 0; y < size; ++y) {
    // Pixels map to modules by integer scaling. For a 25-module symbol, 33 modules across and 512
    // pixels, x 62 gives module -1 (border) and x 63 gives module 0.
    int my = y * modules / size - quiet;
    for (int x = 0; x < size; ++x) {
      int mx = x * modules / size - quiet;
      bool dark = mx >= 0 && my >= 0 && mx < qr->width && my < qr->width && (qr->data[my * qr->width + mx] & 1);
      row[static_cast<size_t>(x)] = dark ? 0 : 255;
    }
    png_write_row(png, row.data());
  }
  png_write_end(png, info);
  png_destroy_write_struct(&png, &info);
  QRcode_free(qr);
  return out;
}

