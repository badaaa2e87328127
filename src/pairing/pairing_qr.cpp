#include "pairing/pairing_qr.hpp"

#include <openssl/evp.h>
#include <png.h>

#include <algorithm>
#include <exception>

#include <qrcodegen.hpp>

namespace corvel {
namespace {

using qrcodegen::QrCode;
using qrcodegen::QrSegment;

// The encoder picks numeric, alphanumeric or byte mode for the text; a text holding a NUL byte
// goes whole as bytes, since the mode chooser reads C strings.
std::vector<QrSegment> segments_for(const std::string& text) {
  if (text.find('\0') == std::string::npos) return QrSegment::makeSegments(text.c_str());
  return {QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
}

}  // namespace

Result<GreyRaster> render_pairing_raster(const std::string& text) {
  try {
    // Lowest correction first to find the smallest version; the encoder then raises the correction
    // as far as that version still holds the text, and picks the mask with the lowest penalty.
    QrCode symbol = QrCode::encodeSegments(segments_for(text), QrCode::Ecc::LOW, QrCode::MIN_VERSION,
                                           QrCode::MAX_VERSION, /*mask=*/-1, /*boostEcl=*/true);
    const int n = symbol.getSize();
    const int k = kPairingImageSize / (n + 2);
    const int origin = (kPairingImageSize - n * k) / 2;

    GreyRaster raster;
    raster.width = kPairingImageSize;
    raster.height = kPairingImageSize;
    raster.pixels.assign(static_cast<std::size_t>(kPairingImageSize) * kPairingImageSize, 255);
    for (int y = 0; y < n; ++y) {
      for (int x = 0; x < n; ++x) {
        if (!symbol.getModule(x, y)) continue;
        for (int dy = 0; dy < k; ++dy) {
          auto row = static_cast<std::size_t>(origin + y * k + dy) * kPairingImageSize;
          auto first = row + static_cast<std::size_t>(origin + x * k);
          std::fill_n(raster.pixels.begin() + static_cast<std::ptrdiff_t>(first), k, std::uint8_t{0});
        }
      }
    }
    return raster;
  } catch (const qrcodegen::data_too_long& error) {
    return Error{std::string("pairing text too long for a QR code: ") + error.what()};
  } catch (const std::exception& error) {
    return Error{std::string("QR encoding failed: ") + error.what()};
  }
}

Result<std::vector<std::uint8_t>> encode_grey_png(const GreyRaster& raster) {
  if (raster.width <= 0 || raster.height <= 0 ||
      raster.pixels.size() != static_cast<std::size_t>(raster.width) * static_cast<std::size_t>(raster.height)) {
    return Error{"PNG: raster size does not match its pixels"};
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(raster.width);
  image.height = static_cast<png_uint_32>(raster.height);
  image.format = PNG_FORMAT_GRAY;

  // First pass asks for the size, second writes into a buffer of that size.
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&image, nullptr, &size, /*convert_to_8_bit=*/0, raster.pixels.data(),
                                 /*row_stride=*/0, nullptr)) {
    std::string message = std::string("PNG: ") + image.message;
    png_image_free(&image);
    return Error{message};
  }
  std::vector<std::uint8_t> bytes(size);
  if (!png_image_write_to_memory(&image, bytes.data(), &size, 0, raster.pixels.data(), 0, nullptr)) {
    std::string message = std::string("PNG: ") + image.message;
    png_image_free(&image);
    return Error{message};
  }
  bytes.resize(size);
  return bytes;
}

Result<std::vector<std::uint8_t>> make_pairing_png(const std::string& text) {
  auto raster = render_pairing_raster(text);
  if (!raster) return Error{raster.error()};
  return encode_grey_png(*raster);
}

std::string base64_encode(const std::vector<std::uint8_t>& bytes) {
  if (bytes.empty()) return {};
  // EVP_EncodeBlock takes an int length; encode in chunks that are a multiple of 3 bytes so that
  // the pieces join without padding in between.
  constexpr std::size_t kChunk = std::size_t{3} << 20;
  std::string text;
  text.reserve(4 * ((bytes.size() + 2) / 3));
  std::string block(4 * (kChunk / 3) + 1, '\0');
  for (std::size_t at = 0; at < bytes.size(); at += kChunk) {
    std::size_t length = std::min(kChunk, bytes.size() - at);
    int written =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(block.data()), bytes.data() + at, static_cast<int>(length));
    text.append(block.data(), static_cast<std::size_t>(written));
  }
  return text;
}

Result<std::string> make_pairing_data_url(const std::string& text) {
  try {
    auto png = make_pairing_png(text);
    if (!png) return Error{png.error()};
    return "data:image/png;base64," + base64_encode(*png);
  } catch (const std::exception& error) {
    return Error{std::string("pairing image: ") + error.what()};
  }
}

}  // namespace corvel
