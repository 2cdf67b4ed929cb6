// PNG images of frames: encoding RGB pixels, and reading the size a PNG
// declares in its header.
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

}  // namespace qm::computer
