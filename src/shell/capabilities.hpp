#pragma once
// The agent's grants to its page: exactly the plugin operations that the local page of the window
// "main" may call (everything else from a page is refused by the web-view layer).
//
// Thread safety: pure functions.

#include <string_view>

#include "webview/permissions.hpp"

namespace corvel::shell {

// The label of the agent's one window.
inline constexpr std::string_view kMainWindow = "main";

// The grants of the window "main": 101 operations of the plugins app, dialog, event, image, menu,
// opener, path, resources, tray, webview and window.
webview::Grants main_window_grants();

}  // namespace corvel::shell
