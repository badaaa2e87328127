#pragma once
// The window's permission set: which plugin operations a page may call. The set is constant data:
// exactly the granted operations, for the window "main" and pages of the application's own origin.
// Any other plugin operation, any operation from another window, and everything from a page of
// another origin is refused; the application's own commands pass unchecked for local pages.
//
// Thread safety: constant data and pure functions.

#include <span>
#include <string_view>

#include "util/result.hpp"

namespace corvel::webview {

enum class PageOrigin { kLocal, kRemote };

// Every granted operation name ("plugin:<plugin>|<command>"), sorted.
std::span<const std::string_view> granted_operations();

// Whether a call may run: ok, or "Command {} not allowed by ACL" with the name as called.
Status check_call(std::string_view window_label, PageOrigin origin, std::string_view operation);

// The opener's URL scope: addresses of the schemes mailto, tel, http and https.
bool opener_url_allowed(std::string_view url);

// Simple glob: "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvel::webview
