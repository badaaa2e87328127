#pragma once
// What an application hands the web-view layer when it is built: its identity, its own scheme, the
// names its pages know the layer by, the policy of its pages and what they may call, its default
// window icon and its embedded assets.
//
// Thread safety: built on one thread, then only read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "webview/asset_provider.hpp"
#include "webview/asset_serving.hpp"
#include "webview/permissions.hpp"

namespace corvel::webview {

// Straight (not premultiplied) RGBA, rows top to bottom; the bytes live in the program's constant data.
struct RgbaIcon {
  int width = 0;
  int height = 0;
  std::span<const std::uint8_t> rgba;
};

struct AppContext {
  std::string product_name;
  std::string version;
  std::string identifier;
  // The application's own URI scheme: its pages are "<scheme>://localhost/...", and the pages'
  // message handler carries the same name.
  std::string scheme;
  // The global through which its pages' scripts reach the native side, `window.<ipc_global>` (see
  // bridge_script.hpp); a script identifier.
  std::string ipc_global;
  // The GError domain of a request to its origin for an asset it does not have.
  std::string asset_error_domain;
  // What its pages write where each served page gets a fresh nonce.
  NoncePlaceholders nonce_placeholders;
  std::string content_security_policy;
  Grants grants;
  // Under automation, the environment variable whose value the file dialog's "open" answers with
  // (a native chooser cannot be driven by WebDriver); empty for none.
  std::string test_pick_file_variable;
  std::optional<RgbaIcon> default_window_icon;
  AssetProvider assets;
};

}  // namespace corvel::webview
