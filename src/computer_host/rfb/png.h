// PNG images of frames: encoding RGB pixels, and decoding a frame back to
// RGB for crops.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm::computer {

// 8-bit truecolour without alpha, deflate level 6, adaptive row filters, no
// chunks beyond IHDR, IDAT and IEND. `rgb` holds width × height × 3 bytes.
// Gives the error text or nullopt; the image goes to `png`.
std::optional<std::string> encode_frame_png(uint32_t width, uint32_t height, std::string_view rgb, std::string* png);

// The same from 4-byte pixels (red, green, blue, unused), dropping every
// fourth byte row by row.
std::optional<std::string> encode_rgbx_png(uint32_t width, uint32_t height, const uint8_t* rgbx, std::string* png);

inline constexpr uint64_t kMaxDecodedPngBytes = 134217728;

// The rows of a decoded PNG at 8 bits a sample: 1 (grey), 2 (grey and
// alpha), 3 (RGB) or 4 (RGBA) channels.
struct DecodedFrame {
  uint32_t width = 0;
  uint32_t height = 0;
  unsigned channels = 0;
  size_t row_bytes = 0;
  std::string pixels;  // row_bytes × height
};

// Fails with the decoder's text, "Screenshot exceeds decode limit" when the
// decoded rows would need more than kMaxDecodedPngBytes (checked before any
// row is allocated), or "Unsupported screenshot format" for indexed colour.
std::optional<std::string> decode_frame_png(std::string_view png, DecodedFrame* out);

// The region as 8-bit RGB, row by row: grey repeated, alpha dropped. The
// caller has checked that it lies inside the image.
std::string frame_region_rgb(const DecodedFrame& frame, uint32_t x, uint32_t y, uint32_t width, uint32_t height);

}  // namespace qm::computer
