#include "webview/asset_provider.hpp"

#include <brotli/decode.h>

#include <memory>

namespace corvel::webview {

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  std::string out;
  std::size_t available_in = compressed.size();
  const std::uint8_t* next_in = compressed.data();
  char buffer[16384];
  for (;;) {
    std::size_t available_out = sizeof buffer;
    auto* next_out = reinterpret_cast<std::uint8_t*>(buffer);
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(buffer, sizeof buffer - available_out);
    if (r == BROTLI_DECODER_RESULT_SUCCESS) return available_in == 0 ? std::optional(std::move(out)) : std::nullopt;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    return std::nullopt;  // error, or input ended before the stream did
  }
}

std::optional<std::string> AssetProvider::get(std::string_view key) const {
  for (const auto& asset : table_.assets) {
    if (asset.path == key) return brotli_decompress(asset.brotli);
  }
  return std::nullopt;
}

std::vector<std::string> AssetProvider::csp_hashes(std::string_view page_key) const {
  std::vector<std::string> out(table_.script_digests.begin(), table_.script_digests.end());
  for (const auto& page : table_.pages) {
    if (page.page == page_key) out.insert(out.end(), page.digests.begin(), page.digests.end());
  }
  return out;
}

}  // namespace corvel::webview
