#pragma once
// The embedded web assets: a table compiled into the program (brotli-compressed files, the script
// digests of the content security policy, and each page's own digests) and the provider the web
// view serves the application's origin from. Nothing is read from disk at run time.
//
// Thread safety: the table is constant; the provider is immutable after construction.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::webview {

struct EmbeddedAsset {
  std::string_view path;                   // absolute key, e.g. "/index.html"
  std::span<const std::uint8_t> brotli;    // one brotli stream (RFC 7932)
};

struct EmbeddedPageDigests {
  std::string_view page;                          // e.g. "/index.html"
  std::span<const std::string_view> digests;      // "'sha256-...'" of the page's inline scripts
};

struct EmbeddedAssetTable {
  std::span<const EmbeddedAsset> assets;
  std::span<const std::string_view> script_digests;  // one per script asset, in key order
  std::span<const EmbeddedPageDigests> pages;
};

class AssetProvider {
 public:
  explicit AssetProvider(EmbeddedAssetTable table) : table_(table) {}

  // The decompressed bytes of `key`; none for a key not in the table or a stream that fails to
  // decompress. Nothing is cached.
  std::optional<std::string> get(std::string_view key) const;
  // Every (key, compressed bytes) entry.
  std::span<const EmbeddedAsset> entries() const { return table_.assets; }
  // The common script digests, then the page's own ones when the table has the page.
  std::vector<std::string> csp_hashes(std::string_view page_key) const;

 private:
  EmbeddedAssetTable table_;
};

// Decompresses one whole brotli stream; none when it is damaged or truncated.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace corvel::webview
