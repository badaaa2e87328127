#pragma once
// How a request to the application's origin is answered from the embedded assets: the request path
// becomes an asset key, missing keys fall back to pages, pages get fresh nonces in place of the
// placeholders and a Content-Security-Policy built from the manifest's policy, the script digests
// and those nonces. Plain functions, so tests call them without a web view.
//
// Thread safety: all functions are pure apart from the random source they are given.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "webview/asset_provider.hpp"

namespace corvel::webview {

// The markers an application's pages write where the server puts a fresh nonce, one for scripts and
// one for styles, e.g. <style nonce="__APP_STYLE_NONCE__">. Neither may be empty.
struct NoncePlaceholders {
  std::string script;
  std::string style;
};

using RandomSource = std::function<std::uint64_t()>;

// The path of a request (no query) as its asset key: one trailing "/" removed, percent-decoded
// (invalid UTF-8 replaced), leading "/" removed, empty -> "index.html"; then components split on "/"
// and "\", empty and "." ones dropped, joined behind a "/".
std::string request_path_to_key(std::string_view request_path);

// `text` with every `placeholder` replaced by a fresh nonce (decimal form of 64 random bits), and the
// nonces in the order written.
struct NonceSubstitution {
  std::string text;
  std::vector<std::string> nonces;
};
NonceSubstitution substitute_nonces(std::string_view text, std::string_view placeholder, const RandomSource& random);

// The policy with the nonces and digests added: script-src gets the script nonces then the digests,
// style-src the style nonces; a directive that gains a source is created when missing and gains
// 'self' when it lacks it. Directives keep the policy's order, new ones go last, joined by "; ".
std::string build_csp(std::string_view policy, const std::vector<std::string>& script_nonces,
                      const std::vector<std::string>& style_nonces, const std::vector<std::string>& script_digests);

// The content type for a served path, by its extension.
std::string content_type_for(std::string_view path);

struct ServedAsset {
  std::string path;  // the key that answered
  std::string content_type;
  std::string body;
  std::optional<std::string> csp;  // only for pages
};

// Answers one request: the asset, the fall-backs (".html", "/index.html", "index.html"), and for a
// page the nonces in place of `placeholders` and the policy header. Fails with "asset not found: {}"
// (the request's path).
Result<ServedAsset> serve_asset(const AssetProvider& assets, std::string_view request_path, std::string_view policy,
                                const NoncePlaceholders& placeholders, const RandomSource& random);

}  // namespace corvel::webview
