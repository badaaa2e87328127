#pragma once
// The pairing image that the page shows: the pairing text as a QR symbol, drawn centred on a
// 256 x 256 grey image, as a PNG data URL.
//
// Thread safety: plain functions without state; callable from any thread.

#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace corvel {

inline constexpr int kPairingImageSize = 256;

// A 256 x 256 8-bit grey raster, row by row, white 255 and dark modules 0.
struct GreyRaster {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;
};

// The QR symbol of `text` (UTF-8; the smallest version at error correction L, the correction then
// raised while the text still fits) drawn on the raster: modules of 256 / (n + 2) pixels, centred.
// Fails when the text is too long for any QR version.
Result<GreyRaster> render_pairing_raster(const std::string& text);

// The raster as PNG bytes (greyscale, 8 bits).
Result<std::vector<std::uint8_t>> encode_grey_png(const GreyRaster& raster);

// The PNG bytes of the pairing image of `text`.
Result<std::vector<std::uint8_t>> make_pairing_png(const std::string& text);

// Standard base64 with padding and no line breaks.
std::string base64_encode(const std::vector<std::uint8_t>& bytes);

// "data:image/png;base64,<PNG>": the pairing image of `text`, ready for an <img>.
Result<std::string> make_pairing_data_url(const std::string& text);

}  // namespace corvel
