#pragma once
// The optional plugins an application adds to its builder: the native dialogs and the URL opener.
//
// Thread safety: plugin handlers run on the main thread.

#include "webview/application.hpp"

namespace corvel::webview {

// "plugin:dialog|open" (file chooser with filters), "message" (message box, also ask/confirm).
// Under automation, "open" answers with the environment variable that the context names, when set.
Plugin dialog_plugin();

// "plugin:opener|open_url" within the URL scope (mailto, tel, http, https), opened by the system's
// default program; with `link_handler`, links that would open a new window go there too.
Plugin opener_plugin(bool link_handler = true);

}  // namespace corvel::webview
