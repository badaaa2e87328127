#pragma once
// The scripts the layer puts into every page of the application's origin before the page's own.

#include <string>
#include <string_view>

namespace corvel::webview {

// Defines `window.__corvelIpc` (invoke, listen, unlisten, automation) over the native message
// handler named `handler`; `token` proves to the native side that a call comes from this script.
std::string bridge_script(std::string_view handler, std::string_view token, bool automation);

// The opener's link handler: a primary click on a link that would open a new window (target
// "_blank", or Ctrl or Shift held), with an http, https, mailto or tel address, goes to
// "plugin:opener|open_url" instead.
std::string_view link_handler_script();

}  // namespace corvel::webview
