#pragma once
// The scripts the layer puts into every page of the application's origin before the page's own.

#include <string>
#include <string_view>

namespace corvel::webview {

// Whether `name` may name the bridge's global: a script identifier of ASCII letters, digits, "_" and
// "$", not starting with a digit.
bool valid_script_identifier(std::string_view name);

// Defines `window.<global>` (invoke, listen, unlisten, automation) over the native message handler
// named `handler`; `token` proves to the native side that a call comes from this script. `global`
// must be a valid_script_identifier.
std::string bridge_script(std::string_view global, std::string_view handler, std::string_view token, bool automation);

// A plugin's init script as it runs after the bridge: with `ipc` bound to `window.<global>`
// (undefined when the page has no bridge).
std::string init_script_with_bridge(std::string_view init_script, std::string_view global);

// The body of the script call that hands a batch of events, the call's argument `batch_argument`, to
// the bridge of the page; it returns what the bridge's delivery returns.
std::string deliver_call(std::string_view global, std::string_view batch_argument);

// The opener's link handler (an init script that uses `ipc`): a primary click on a link that would
// open a new window (target "_blank", or Ctrl or Shift held), with an http, https, mailto or tel
// address, goes to "plugin:opener|open_url" instead.
std::string_view link_handler_script();

}  // namespace corvel::webview
