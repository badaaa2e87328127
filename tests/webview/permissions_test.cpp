// The check of a page's calls: exactly the granted plugin operations for the granted window and
// local pages; everything else refused with the ACL text.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "webview/permissions.hpp"

namespace corvel::webview {
namespace {

// Grants as an application hands them to the layer, here a few of them for the window "main".
Grants some_grants() {
  return Grants{"main",
                {"plugin:window|show", "plugin:window|set_focus", "plugin:dialog|open", "plugin:event|listen",
                 "plugin:opener|open_url"}};
}

TEST(Permissions, Decisions) {
  struct Case {
    const char* window;
    PageOrigin origin;
    const char* op;
    bool allowed;
  } cases[] = {
      {"main", PageOrigin::kLocal, "plugin:window|show", true},
      {"main", PageOrigin::kLocal, "plugin:window|set_focus", true},
      {"main", PageOrigin::kLocal, "plugin:dialog|open", true},
      {"main", PageOrigin::kLocal, "plugin:event|listen", true},
      {"main", PageOrigin::kLocal, "plugin:opener|open_url", true},
      {"main", PageOrigin::kLocal, "plugin:window|close", false},           // not granted
      {"main", PageOrigin::kLocal, "plugin:window|start_dragging", false},  // not granted
      {"main", PageOrigin::kLocal, "plugin:window|set_size", false},        // not granted
      {"main", PageOrigin::kLocal, "plugin:opener|open_path", false},       // not granted
      {"main", PageOrigin::kLocal, "plugin:shell|execute", false},          // no such plugin
      {"main", PageOrigin::kLocal, "plugin:window|", false},                // malformed
      {"main", PageOrigin::kLocal, "start_project", true},                  // own commands pass
      {"main", PageOrigin::kLocal, "no_such_command", true},                // (the dispatcher answers)
      {"other", PageOrigin::kLocal, "plugin:window|show", false},           // another window
      {"other", PageOrigin::kLocal, "init_app", true},                      // own commands: any window
      {"main", PageOrigin::kRemote, "plugin:event|listen", false},          // remote: nothing
      {"main", PageOrigin::kRemote, "init_app", false},                     // not even own commands
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.window) + " " + c.op);
    auto decision = check_call(some_grants(), c.window, c.origin, c.op);
    EXPECT_EQ(decision.ok(), c.allowed);
    if (!c.allowed) {
      EXPECT_EQ(decision.error(), std::string("Command ") + c.op + " not allowed by ACL");
    }
  }
}

TEST(Permissions, OpenerUrlScope) {
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://example.com/x", true},
      {"http://example.com", true},
      {"mailto:a@b.c", true},
      {"tel:+123", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"ftp://example.com", false},
      {"HTTPS://example.com", false},  // the scope's patterns are exact
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(opener_url_allowed(c.url), c.allowed);
  }
}

TEST(Permissions, GlobMatch) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("a*c", "abbbc"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_FALSE(glob_match("a*c", "abcd"));
}

}  // namespace
}  // namespace corvel::webview
