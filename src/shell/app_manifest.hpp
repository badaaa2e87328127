#pragma once
// The application manifest, compiled in: identity, the page's scheme, the names the page knows the
// web view by, content security policy and grants, and the default window icon.
// `create_generated_context` turns it and the embedded assets into the context the web-view layer
// builds the application from.
//
// Thread safety: constant data; `create_generated_context` may run on any thread.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "webview/app_context.hpp"

namespace corvel::shell {

inline constexpr std::string_view kProductName = "Corvel";
inline constexpr std::string_view kIdentifier = "com.quindle.assistant";
inline constexpr std::string_view kDisplayName = "Orlavo";
// The scheme of the page's own origin, "corvel://localhost/".
inline constexpr std::string_view kScheme = "corvel";
// The page's bridge to the native side, `window.__corvelIpc` (web/src/native.js names it too).
inline constexpr std::string_view kIpcGlobal = "__corvelIpc";
// The error domain of a request for a page asset that is not there.
inline constexpr std::string_view kAssetErrorDomain = "corvel-assets";
// The page writes these where each load gets a fresh nonce, e.g. <style nonce="__CORVEL_STYLE_NONCE__">.
inline constexpr std::string_view kScriptNoncePlaceholder = "__CORVEL_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__CORVEL_STYLE_NONCE__";
// The window tests name the file that the dialog's "open" picks in this variable.
inline constexpr std::string_view kTestPickFileVariable = "CORVEL_TEST_PICK_FILE";

// The 16 x 16 default window icon (straight RGBA), rendered from icons/icon.svg.
extern const std::array<std::uint8_t, 1024> kDefaultWindowIcon;

// The policy of every page served from the embedded assets, with the service's https and wss origins.
std::string content_security_policy(std::string_view service_host);

// The application context from the manifest and the embedded assets.
webview::AppContext create_generated_context(webview::EmbeddedAssetTable assets);

}  // namespace corvel::shell
