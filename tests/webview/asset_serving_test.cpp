// Serving the application's origin from the embedded assets: request paths to keys, fall-backs,
// nonces and the content security policy, against a table packed by the real build script.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdint>
#include <regex>
#include <set>
#include <string>

#include "webview/asset_provider.hpp"
#include "webview/asset_serving.hpp"

namespace corvel::test_fixture {
webview::EmbeddedAssetTable embedded_asset_table();
}

namespace corvel::webview {
namespace {

const std::string kPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline'; style-src 'self' 'unsafe-inline'; "
    "connect-src 'self' https://service.test wss://service.test; img-src 'self' data:; font-src 'self'";

// The fixture's pages mark their nonces with names of their own: the layer takes them from the caller.
const NoncePlaceholders kPlaceholders{.script = "__FIXTURE_SCRIPT_NONCE__", .style = "__FIXTURE_STYLE_NONCE__"};

RandomSource counter(std::uint64_t start = 1000) {
  auto next = std::make_shared<std::uint64_t>(start);
  return [next] { return (*next)++; };
}

std::string sha256_source(std::string text) {
  // The digest a browser compares: CR LF and lone CR turned into LF first.
  text = std::regex_replace(text, std::regex("\r\n?"), "\n");
  unsigned char digest[32];
  unsigned int length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(length));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

AssetProvider fixture() {
  return AssetProvider(test_fixture::embedded_asset_table());
}

TEST(RequestPathToKey, Normalises) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/", "/index.html"},                      // the root is the page
      {"", "/index.html"},                       // so is an empty path
      {"/assets/index.js", "/assets/index.js"},  // an ordinary asset
      {"/assets/", "/assets"},                   // one trailing slash removed
      {"/a//b/./c", "/a/b/c"},                   // empty and "." components dropped
      {"/a\\b", "/a/b"},                         // backslash separates too
      {"/a/../b", "/a/../b"},                    // ".." stays a component
      {"/%61ssets/x.js", "/assets/x.js"},        // percent-decoded
      {"/%2e/x", "/x"},                          // a decoded "." is dropped as well
      {"/%ff", "/\xef\xbf\xbd"},                 // invalid UTF-8 replaced
      {"/%zz", "/%zz"},                          // not an escape: kept
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(request_path_to_key(c.path), c.key);
  }
}

TEST(AssetProvider, DecompressesAndFindsEveryEntry) {
  auto assets = fixture();
  ASSERT_GE(assets.entries().size(), 5u);
  auto css = assets.get("/assets/site.css");
  ASSERT_TRUE(css);
  EXPECT_EQ(*css, ".styled { color: rgb(0, 128, 0); }\n");
  EXPECT_FALSE(assets.get("/missing.js"));
  EXPECT_FALSE(assets.get("assets/site.css"));  // keys are exact
}

TEST(AssetProvider, DamagedStreamIsMissing) {
  const std::uint8_t damaged[] = {0x1b, 0xff, 0xff, 0x00, 0x12};
  const EmbeddedAsset entries[] = {{"/x.js", damaged}};
  AssetProvider assets(EmbeddedAssetTable{entries, {}, {}});
  EXPECT_FALSE(assets.get("/x.js"));
  // A truncated stream, too.
  auto good = fixture().entries()[0].brotli;
  EXPECT_FALSE(brotli_decompress(good.subspan(0, good.size() / 2)));
}

TEST(AssetProvider, ScriptDigestsAreOfTheNormalisedText) {
  auto assets = fixture();
  // Both fixture scripts have CR line ends (CR LF in app.js, lone CR in extra.js).
  auto app = assets.get("/assets/app.js");
  auto extra = assets.get("/lib/extra.js");
  ASSERT_TRUE(app && extra);
  ASSERT_NE(app->find("\r\n"), std::string::npos);
  auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 2u);  // one per script, in key order; index.html has no inline script
  EXPECT_EQ(hashes[0], sha256_source(*app));
  EXPECT_EQ(hashes[1], sha256_source(*extra));
  // A page with an inline script gets its own digest after the common ones.
  auto about = assets.csp_hashes("/about.html");
  ASSERT_EQ(about.size(), 3u);
  EXPECT_EQ(about[2], sha256_source("window.__inline = 1;"));
}

TEST(BuildCsp, AddsNoncesAndDigestsToTheirDirectives) {
  auto csp = build_csp(kPolicy, {}, {"42"}, {"'sha256-A'", "'sha256-B'"});
  EXPECT_EQ(csp,
            "default-src 'self'; script-src 'self' 'unsafe-inline' 'sha256-A' 'sha256-B'; "
            "style-src 'self' 'unsafe-inline' 'nonce-42'; connect-src 'self' https://service.test wss://service.test; "
            "img-src 'self' data:; font-src 'self'");
}

TEST(BuildCsp, CreatesMissingDirectivesWithSelf) {
  EXPECT_EQ(build_csp("default-src 'none'", {"1"}, {"2"}, {}),
            "default-src 'none'; script-src 'self' 'nonce-1'; style-src 'self' 'nonce-2'");
  // Nothing to add: the policy is unchanged.
  EXPECT_EQ(build_csp("default-src 'self';  img-src data:", {}, {}, {}), "default-src 'self'; img-src data:");
}

TEST(SubstituteNonces, EachOccurrenceGetsItsOwnNonce) {
  auto out = substitute_nonces("a X b X c", "X", counter(7));
  EXPECT_EQ(out.text, "a 7 b 8 c");
  EXPECT_EQ(out.nonces, (std::vector<std::string>{"7", "8"}));
  EXPECT_TRUE(substitute_nonces("none here", "X", counter()).nonces.empty());
}

TEST(ServeAsset, ThePageGetsFreshNoncesMatchingItsPolicy) {
  auto assets = fixture();
  std::set<std::string> style_nonces;
  for (int load = 0; load < 3; ++load) {
    auto served = serve_asset(assets, "/", kPolicy, kPlaceholders, counter(100 + 10 * load));
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, "/index.html");
    EXPECT_EQ(served->content_type, "text/html");
    ASSERT_TRUE(served->csp);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(served->body, m, std::regex("<style nonce=\"(\\d+)\">")));
    const std::string style_nonce = m[1];
    style_nonces.insert(style_nonce);
    ASSERT_TRUE(std::regex_search(served->body, m, std::regex("nonce=\"(\\d+)\"></script>")));
    const std::string script_nonce = m[1];
    EXPECT_EQ(served->body.find("__FIXTURE_"), std::string::npos);
    EXPECT_NE(served->csp->find("style-src 'self' 'unsafe-inline' 'nonce-" + style_nonce + "'"), std::string::npos);
    auto hashes = assets.csp_hashes("/index.html");
    EXPECT_NE(served->csp->find("script-src 'self' 'unsafe-inline' 'nonce-" + script_nonce + "' " + hashes[0] + " " +
                                hashes[1]),
              std::string::npos)
        << *served->csp;
  }
  EXPECT_EQ(style_nonces.size(), 3u);  // a new nonce for every load
}

TEST(ServeAsset, FallBacks) {
  auto assets = fixture();
  struct Case {
    const char* request;
    const char* served;
  } cases[] = {
      {"/assets/site.css", "/assets/site.css"},  // found as it is
      {"/assets/", "/index.html"},               // "/assets", ".html", "/index.html" all missing
      {"/docs", "/docs/index.html"},             // the folder's page
      {"/about", "/about.html"},                 // the ".html" page
      {"/no/such/thing", "/index.html"},         // anything else shows the page
      {"/lib/extra.js", "/lib/extra.js"},        // served though no page loads it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(assets, c.request, kPolicy, kPlaceholders, counter());
    ASSERT_TRUE(served);
    EXPECT_EQ(served->path, c.served);
    EXPECT_EQ(served->csp.has_value(), served->path.ends_with(".html"));
  }
  auto css = serve_asset(assets, "/assets/site.css", kPolicy, kPlaceholders, counter());
  EXPECT_EQ(css->content_type, "text/css");
  EXPECT_EQ(serve_asset(assets, "/lib/extra.js", kPolicy, kPlaceholders, counter())->content_type, "text/javascript");
}

TEST(ServeAsset, NothingToFallBackTo) {
  const EmbeddedAsset none[] = {{"/other.txt", {}}};
  AssetProvider assets(EmbeddedAssetTable{none, {}, {}});
  auto served = serve_asset(assets, "/nothing/here", kPolicy, kPlaceholders, counter());
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error(), "asset not found: /nothing/here");
}

}  // namespace
}  // namespace corvel::webview
