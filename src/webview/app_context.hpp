#pragma once
// What an application hands the web-view layer when it is built: its identity, the policy of its
// pages, its package information, its default window icon and its embedded assets.
//
// Thread safety: built on one thread, then only read.

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "webview/asset_provider.hpp"

namespace corvel::webview {

struct PackageInfo {
  std::string name;
  std::string version;
  std::string authors;
  std::string description;
  std::string package_name;
};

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
  std::string content_security_policy;
  PackageInfo package;
  std::optional<RgbaIcon> default_window_icon;
  AssetProvider assets;
};

}  // namespace corvel::webview
