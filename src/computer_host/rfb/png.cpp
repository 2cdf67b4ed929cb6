#include "computer_host/rfb/png.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace qm::computer {

namespace {

struct PngWriter {
  std::string* out;
  std::string error;
};

void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out->append(reinterpret_cast<const char*>(data), length);
}

void flush_nothing(png_structp) {}

void on_error(png_structp png, png_const_charp message) {
  auto* w = static_cast<PngWriter*>(png_get_error_ptr(png));
  w->error = message ? message : "PNG encoder failed";
  png_longjmp(png, 1);
}

void on_warning(png_structp, png_const_charp) {}

// Rows are handed out by `row(y)`; both entry points share the encoder.
template <typename RowFn>
std::optional<std::string> encode(uint32_t width, uint32_t height, std::string* out, RowFn row) {
  PngWriter writer{out, {}};
  out->clear();
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &writer, on_error, on_warning);
  if (!png) return std::string("PNG encoder failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return std::string("PNG encoder failed");
  }
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    out->clear();
    return writer.error.empty() ? std::string("PNG encoder failed") : writer.error;
  }
  png_set_write_fn(png, &writer, append_bytes, flush_nothing);
  png_set_compression_level(png, 6);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_write_info(png, info);
  for (uint32_t y = 0; y < height; ++y) png_write_row(png, row(y));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> encode_frame_png(uint32_t width, uint32_t height, std::string_view rgb, std::string* png) {
  if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height * 3 != rgb.size()) {
    return std::string("Image data does not match its size");
  }
  const auto* base = reinterpret_cast<const uint8_t*>(rgb.data());
  const size_t stride = static_cast<size_t>(width) * 3;
  return encode(width, height, png, [&](uint32_t y) { return const_cast<png_bytep>(base + y * stride); });
}

std::optional<std::string> encode_rgbx_png(uint32_t width, uint32_t height, const uint8_t* rgbx, std::string* png) {
  if (width == 0 || height == 0) return std::string("Image data does not match its size");
  std::vector<uint8_t> line(static_cast<size_t>(width) * 3);
  const size_t stride = static_cast<size_t>(width) * 4;
  return encode(width, height, png, [&](uint32_t y) {
    const uint8_t* src = rgbx + y * stride;
    uint8_t* dst = line.data();
    for (uint32_t x = 0; x < width; ++x, src += 4, dst += 3) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
    }
    return line.data();
  });
}

}  // namespace qm::computer
