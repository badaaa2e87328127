#include "webview/permissions.hpp"

#include <algorithm>
#include <array>
#include <string>

namespace corvel::webview {

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative wildcard match with back-tracking to the last "*".
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*')
    ++p;
  return p == pattern.size();
}

Status check_call(const Grants& grants, std::string_view window_label, PageOrigin origin, std::string_view operation) {
  const bool is_plugin = operation.starts_with("plugin:");
  bool granted = false;
  if (is_plugin) {
    granted = origin == PageOrigin::kLocal && glob_match(grants.windows, window_label) &&
              grants.operations.contains(operation);
  } else {
    // The application's own commands need no grant from a local page; a remote page has none.
    granted = origin == PageOrigin::kLocal;
  }
  if (granted) return Ok{};
  return Error{"Command " + std::string(operation) + " not allowed by ACL"};
}

bool opener_url_allowed(std::string_view url) {
  static constexpr std::array<std::string_view, 4> kScope{"mailto:*", "tel:*", "http://*", "https://*"};
  return std::any_of(kScope.begin(), kScope.end(), [&](std::string_view p) { return glob_match(p, url); });
}

}  // namespace corvel::webview
