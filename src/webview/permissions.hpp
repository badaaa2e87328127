#pragma once
// The check of a page's calls against what the application grants: plugin operations only as
// granted, for the granted windows and pages of the application's own origin. Any other plugin
// operation, any operation from another window, and everything from a page of another origin is
// refused; the application's own commands pass unchecked for local pages.
//
// Thread safety: pure functions.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace corvel::webview {

enum class PageOrigin { kLocal, kRemote };

// What an application grants its pages: the plugin operations ("plugin:<plugin>|<command>") that
// local pages of the windows whose label matches `windows` (a glob) may call.
struct Grants {
  std::string windows;
  std::set<std::string, std::less<>> operations;
};

// Whether a call may run: ok, or "Command {} not allowed by ACL" with the name as called.
Status check_call(const Grants& grants, std::string_view window_label, PageOrigin origin, std::string_view operation);

// The opener's URL scope: addresses of the schemes mailto, tel, http and https.
bool opener_url_allowed(std::string_view url);

// Simple glob: "*" matches any run of characters, everything else itself.
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace corvel::webview
