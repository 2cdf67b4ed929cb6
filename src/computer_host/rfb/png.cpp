/*
 * Converts between raw pixels and PNG images held in memory, using libpng. Both encode functions
 * go through one template that asks a callback for each row, so they differ only in how a row is
 * produced. Decoding reads a whole image into a DecodedFrame, and frame_region_rgb then cuts RGB
 * crops out of it. libpng reports errors by long jump: the callbacks store the message in a
 * PngWriter or PngReader on the caller's stack, and the setjmp branch cleans up and returns that
 * text.
 */
#include "computer_host/rfb/png.h"

#include <png.h>

#include <csetjmp>
#include <cstring>
#include <vector>

namespace qm::computer {

namespace {

struct PngWriter {
  std::string* out;
  std::string error;
};

// Appends to the caller's string, so the image grows there as libpng produces it.
void append_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* w = static_cast<PngWriter*>(png_get_io_ptr(png));
  w->out->append(reinterpret_cast<const char*>(data), length);
}

// A string needs no flushing, but passing null instead would make libpng install its own stdio
// flush.
void flush_nothing(png_structp) {}

// libpng requires that an error handler does not return. The message is copied first because the
// jump abandons the calls in between.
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
  // An error in the libpng calls below lands here. The partial image is cleared, so a failed
  // encode leaves `out` empty.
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
  // Widening to 64 bits first keeps the product of the two sizes from wrapping at 32 bits. A 2×2
  // image needs exactly 12 bytes.
  if (width == 0 || height == 0 || static_cast<uint64_t>(width) * height * 3 != rgb.size()) {
    return std::string("Image data does not match its size");
  }
  const auto* base = reinterpret_cast<const uint8_t*>(rgb.data());
  const size_t stride = static_cast<size_t>(width) * 3;
  return encode(width, height, png, [&](uint32_t y) { return const_cast<png_bytep>(base + y * stride); });
}

std::optional<std::string> encode_rgbx_png(uint32_t width, uint32_t height, const uint8_t* rgbx, std::string* png) {
  if (width == 0 || height == 0) return std::string("Image data does not match its size");
  // One line buffer serves the whole image, since png_write_row is done with a row before the next
  // one is requested.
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

namespace {

// `offset` is the count of bytes already consumed and stays at or below in.size(), so the
// subtraction in read_bytes cannot wrap.
struct PngReader {
  std::string_view in;
  size_t offset = 0;
  std::string error;
};

void read_bytes(png_structp png, png_bytep data, png_size_t length) {
  auto* r = static_cast<PngReader*>(png_get_io_ptr(png));
  // png_error does not return, so the copy below runs only when enough bytes remain.
  if (r->in.size() - r->offset < length) png_error(png, "Read Error: the PNG ends early");
  std::memcpy(data, r->in.data() + r->offset, length);
  r->offset += length;
}

void on_read_error(png_structp png, png_const_charp message) {
  auto* r = static_cast<PngReader*>(png_get_error_ptr(png));
  r->error = message ? message : "PNG decoder failed";
  png_longjmp(png, 1);
}

}  // namespace

std::optional<std::string> decode_frame_png(std::string_view bytes, DecodedFrame* out) {
  PngReader reader{bytes, 0, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader, on_read_error, on_warning);
  if (!png) return std::string("PNG decoder failed");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return std::string("PNG decoder failed");
  }
  // Declared before setjmp, so that a jump back does not skip their destructors.
  std::vector<png_bytep> rows;
  std::string pixels;
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_read_struct(&png, &info, nullptr);
    return reader.error.empty() ? std::string("PNG decoder failed") : reader.error;
  }
  png_set_read_fn(png, &reader, read_bytes);
  // Limits each side to 65,535 pixels and the memory for a chunk to 8 MiB. They must be set before
  // png_read_info parses the header.
  png_set_user_limits(png, 65535, 65535);
  png_set_chunk_malloc_max(png, 8 * 1024 * 1024);
  png_read_info(png, info);
  if (png_get_color_type(png, info) == PNG_COLOR_TYPE_PALETTE) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::string("Unsupported screenshot format");
  }
  // These transformations bring samples to 8 bits: 16-bit ones keep their high byte, and smaller
  // grey ones are scaled up, so a 1-bit 1 becomes 255.
  if (png_get_bit_depth(png, info) == 16) png_set_strip_16(png);
  if (png_get_bit_depth(png, info) < 8) png_set_expand_gray_1_2_4_to_8(png);
  if (png_get_interlace_type(png, info) != PNG_INTERLACE_NONE) png_set_interlace_handling(png);
  // Must follow the transformations, so that the row size and channel count read below describe
  // the converted output.
  png_read_update_info(png, info);
  const uint64_t width = png_get_image_width(png, info), height = png_get_image_height(png, info);
  const uint64_t row_bytes = png_get_rowbytes(png, info);
  const unsigned channels = png_get_channels(png, info);
  // 4096×2160 RGB takes 26,542,080 bytes and passes. The last test ensures at least one byte per
  // sample, which the pixel stepping in frame_region_rgb relies on.
  if (row_bytes == 0 || height == 0 || row_bytes * height > kMaxDecodedPngBytes || row_bytes < width * channels) {
    png_destroy_read_struct(&png, &info, nullptr);
    return std::string("Screenshot exceeds decode limit");
  }
  pixels.resize(static_cast<size_t>(row_bytes * height));
  rows.resize(static_cast<size_t>(height));
  // The row pointers point into `pixels`, so it must already have its final size.
  for (uint64_t y = 0; y < height; ++y) rows[y] = reinterpret_cast<png_bytep>(pixels.data() + y * row_bytes);
  png_read_image(png, rows.data());
  png_read_end(png, nullptr);
  png_destroy_read_struct(&png, &info, nullptr);

  // `out` is filled only after the end of the image was read, so a failed decode leaves it
  // unchanged.
  out->width = static_cast<uint32_t>(width);
  out->height = static_cast<uint32_t>(height);
  out->channels = channels;
  out->row_bytes = static_cast<size_t>(row_bytes);
  out->pixels = std::move(pixels);
  return std::nullopt;
}

std::string frame_region_rgb(const DecodedFrame& f, uint32_t x, uint32_t y, uint32_t width, uint32_t height) {
  std::string rgb(static_cast<size_t>(width) * height * 3, '\0');
  char* dst = rgb.data();
  for (uint32_t row = 0; row < height; ++row) {
    // With 3 channels and row_bytes 30, x = 2 and y = 1 start at byte 1 × 30 + 2 × 3 = 36.
    const char* src = f.pixels.data() + (static_cast<size_t>(y) + row) * f.row_bytes + static_cast<size_t>(x) * f.channels;
    if (f.channels == 3) {
      std::memcpy(dst, src, static_cast<size_t>(width) * 3);
      dst += static_cast<size_t>(width) * 3;
      continue;
    }
    for (uint32_t col = 0; col < width; ++col, src += f.channels, dst += 3) {
      if (f.channels <= 2) {
        dst[0] = dst[1] = dst[2] = src[0];
      } else {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
      }
    }
  }
  return rgb;
}

}  // namespace qm::computer
