#pragma once
// The tray icon "main-tray": the default window icon, the application's display name as its
// title, the menu "显示窗口", a separator, "退出". Main thread only.

#include <functional>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "webview/app_context.hpp"

namespace corvel::shell {

// Called with the chosen item's id ("show", "quit"), or "show" for the icon's secondary
// activation, which stands in for a double click.
using TrayHandler = std::function<void(const std::string& item_id)>;

// Builds the tray icon; it lives until the process ends.
Status create_tray(const webview::RgbaIcon& icon, std::string_view title, TrayHandler on_item);

}  // namespace corvel::shell
