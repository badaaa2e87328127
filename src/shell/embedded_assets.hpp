#pragma once
// The page and everything it loads, compiled in by scripts/pack_assets.mjs from the page's build.

#include "webview/asset_provider.hpp"

namespace corvel::shell {

webview::EmbeddedAssetTable embedded_asset_table();

}  // namespace corvel::shell
