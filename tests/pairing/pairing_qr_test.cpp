#include "pairing/pairing_qr.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <png.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace {

using corvel::GreyRaster;
using corvel::kPairingImageSize;

class PairingImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() / ("corvel-pairing-test-" + std::to_string(random()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // What a real QR reader finds in the PNG: zbarimg's raw bytes of the one symbol (no line break in binary mode).
  std::string decode_with_zbar(const std::vector<std::uint8_t>& png) {
    auto path = dir_ / "pairing.png";
    {
      std::ofstream out(path, std::ios::binary);
      out.write(reinterpret_cast<const char*>(png.data()), static_cast<std::streamsize>(png.size()));
    }
    std::string command =
        "zbarimg --quiet --raw -Sdisable -Sqrcode.enable -Sbinary '" + path.string() + "' 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return "<zbarimg did not start>";
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
      text.append(buffer, n);
    int status = ::pclose(pipe);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "<zbarimg found nothing>";
    return text;
  }

  std::filesystem::path dir_;
};

// Reads the PNG back with libpng into 8-bit grey pixels.
GreyRaster read_png(const std::vector<std::uint8_t>& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  GreyRaster raster;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) return raster;
  image.format = PNG_FORMAT_GRAY;
  raster.width = static_cast<int>(image.width);
  raster.height = static_cast<int>(image.height);
  raster.pixels.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, raster.pixels.data(), 0, nullptr)) raster.pixels.clear();
  return raster;
}

std::uint32_t big_endian(const std::vector<std::uint8_t>& bytes, std::size_t at) {
  return (std::uint32_t{bytes[at]} << 24) | (std::uint32_t{bytes[at + 1]} << 16) | (std::uint32_t{bytes[at + 2]} << 8) |
         bytes[at + 3];
}

std::vector<std::uint8_t> base64_decode(const std::string& text) {
  std::vector<std::uint8_t> bytes(text.size() / 4 * 3 + 3);
  int n =
      EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  bytes.resize(static_cast<std::size_t>(n));
  // EVP_DecodeBlock keeps the zero bytes that stand for the padding; drop them.
  if (text.ends_with("=="))
    bytes.resize(bytes.size() - 2);
  else if (text.ends_with("="))
    bytes.resize(bytes.size() - 1);
  return bytes;
}

TEST_F(PairingImageTest, AQrReaderReadsBackTheText) {
  const std::string cases[] = {
      "wss://service.invalid/corvel/ws?machine=1a2b3c4d",  // the usual pairing text
      "ws://localhost:9000/ws?machine=00ff00ff",
      "wss://h.example/ws?token=1?machine=deadbeef",  // an address that had a query already
      "0123456789012345678901234567890123456789",     // numeric mode
      "WSS://HOST.EXAMPLE:443/CORVEL/WS",             // alphanumeric mode
      "wss://服务.example/ws?machine=8c1f02aa",       // UTF-8 beyond ASCII
      std::string(1200, 'x'),                         // a large symbol with small modules
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    auto png = corvel::make_pairing_png(text);
    ASSERT_TRUE(png.ok()) << png.error();
    EXPECT_EQ(decode_with_zbar(*png), text);
  }
}

TEST_F(PairingImageTest, DataUrlCarriesThePngAsPaddedBase64) {
  const std::string text = "wss://service.invalid/corvel/ws?machine=1a2b3c4d";
  auto url = corvel::make_pairing_data_url(text);
  ASSERT_TRUE(url.ok()) << url.error();
  const std::string prefix = "data:image/png;base64,";
  ASSERT_EQ(url->rfind(prefix, 0), 0u);
  std::string encoded = url->substr(prefix.size());
  EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);
  EXPECT_EQ(encoded.size() % 4, 0u);

  auto png = base64_decode(encoded);
  EXPECT_EQ(png, *corvel::make_pairing_png(text));
  EXPECT_EQ(decode_with_zbar(png), text);
}

TEST_F(PairingImageTest, PngIs256SquareEightBitGreyWithTheRastersPixels) {
  const std::string text = "ws://localhost:9000/ws?machine=00ff00ff";
  auto png = corvel::make_pairing_png(text);
  ASSERT_TRUE(png.ok()) << png.error();
  const std::vector<std::uint8_t>& bytes = *png;
  ASSERT_GT(bytes.size(), 33u);
  const std::uint8_t signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  EXPECT_TRUE(std::equal(std::begin(signature), std::end(signature), bytes.begin()));
  EXPECT_EQ(std::string(bytes.begin() + 12, bytes.begin() + 16), "IHDR");
  EXPECT_EQ(big_endian(bytes, 16), 256u);  // width
  EXPECT_EQ(big_endian(bytes, 20), 256u);  // height
  EXPECT_EQ(bytes[24], 8);                 // bits per sample
  EXPECT_EQ(bytes[25], 0);                 // colour type: greyscale

  auto raster = corvel::render_pairing_raster(text);
  ASSERT_TRUE(raster.ok());
  auto decoded = read_png(bytes);
  EXPECT_EQ(decoded.width, 256);
  EXPECT_EQ(decoded.height, 256);
  EXPECT_EQ(decoded.pixels, raster->pixels);
}

// Reads module (x, y) of a symbol of `n` modules from the raster, using the centre of its square.
bool dark_module(const GreyRaster& raster, int n, int x, int y) {
  int k = kPairingImageSize / (n + 2);
  int origin = (kPairingImageSize - n * k) / 2;
  return raster.pixels[static_cast<std::size_t>(origin + y * k + k / 2) * kPairingImageSize + origin + x * k + k / 2] ==
         0;
}

// The error correction level as the symbol's format information records it (the copy around the
// top-left finder pattern): 'L', 'M', 'Q' or 'H'.
char error_correction_of(const GreyRaster& raster, int n) {
  int bits = 0;
  for (int i = 0; i <= 5; ++i)
    bits |= dark_module(raster, n, 8, i) << i;
  bits |= dark_module(raster, n, 8, 7) << 6;
  bits |= dark_module(raster, n, 8, 8) << 7;
  bits |= dark_module(raster, n, 7, 8) << 8;
  for (int i = 9; i < 15; ++i)
    bits |= dark_module(raster, n, 14 - i, 8) << i;
  bits ^= 0x5412;
  return "MLHQ"[bits >> 13];
}

TEST(PairingRaster, SmallestVersionCentredWithErrorCorrectionRaisedWhileItFits) {
  struct Case {
    std::string text;
    int modules;  // 17 + 4 * version
    char correction;
  };
  const Case cases[] = {
      {"HELLO", 21, 'H'},                                             // version 1 holds 5 alphanumerics even at H
      {"12345678901234567890", 21, 'Q'},                              // 20 digits: version 1 at Q, not at H (17)
      {"wss://service.invalid/corvel/ws?machine=1a2b3c4d", 29, 'L'},  // 48 bytes: version 3 at L only (M holds 42)
      {std::string(26, 'a'), 25, 'M'},                                // 26 bytes: version 2 at M (L 32, Q 20)
      {std::string(2953, 'a'), 177, 'L'},                             // the most that version 40 holds
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 60));
    auto raster = corvel::render_pairing_raster(c.text);
    ASSERT_TRUE(raster.ok()) << raster.error();
    ASSERT_EQ(raster->pixels.size(), 256u * 256u);

    // The dark extent is the symbol: finder patterns fill three of its corners.
    int left = 256, right = -1, top = 256, bottom = -1;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        if (raster->pixels[static_cast<std::size_t>(y) * 256 + x] != 0) continue;
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
      }
    }
    const int k = 256 / (c.modules + 2);
    EXPECT_EQ(right - left + 1, c.modules * k);
    EXPECT_EQ(bottom - top + 1, c.modules * k);
    EXPECT_EQ(left, (256 - c.modules * k) / 2);
    EXPECT_EQ(top, left);
    EXPECT_GE(left, k);  // at least one module of quiet zone on every side
    EXPECT_GE(255 - right, k);
    EXPECT_EQ(error_correction_of(*raster, c.modules), c.correction);
    for (auto pixel : raster->pixels)
      ASSERT_TRUE(pixel == 0 || pixel == 255);
  }
}

TEST(PairingRaster, TextTooLongForAnyVersionFails) {
  auto raster = corvel::render_pairing_raster(std::string(2954, 'a'));
  EXPECT_FALSE(raster.ok());
  auto url = corvel::make_pairing_data_url(std::string(5000, 'a'));
  ASSERT_FALSE(url.ok());
  EXPECT_FALSE(url.error().empty());
}

TEST(Base64, MatchesTheStandardVectors) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00\x3e\x3f", 5), "//4APj8="},
  };
  for (const auto& [plain, encoded] : cases) {
    SCOPED_TRACE(encoded);
    EXPECT_EQ(corvel::base64_encode(std::vector<std::uint8_t>(plain.begin(), plain.end())), encoded);
  }
  // Long input: one line, no breaks.
  std::vector<std::uint8_t> long_input(100000, 0x41);
  std::string long_text = corvel::base64_encode(long_input);
  EXPECT_EQ(long_text.size(), 4u * ((long_input.size() + 2) / 3));
  EXPECT_EQ(long_text.find('\n'), std::string::npos);
}

}  // namespace
