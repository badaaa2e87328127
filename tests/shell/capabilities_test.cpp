// The agent's grants: exactly the listed plugin operations, for the window "main" only.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "shell/capabilities.hpp"

namespace corvel::shell {
namespace {

TEST(Capabilities, GrantsExactlyTheListedOperations) {
  auto grants = main_window_grants();
  EXPECT_EQ(grants.windows, "main");
  EXPECT_EQ(grants.operations.size(), 101u);
  std::map<std::string, int> per_plugin;
  for (const auto& op : grants.operations) {
    ASSERT_TRUE(op.starts_with("plugin:")) << op;
    per_plugin[op.substr(7, op.find('|') - 7)]++;
  }
  EXPECT_EQ(per_plugin, (std::map<std::string, int>{{"app", 8},
                                                    {"dialog", 3},
                                                    {"event", 4},
                                                    {"image", 5},
                                                    {"menu", 22},
                                                    {"opener", 2},
                                                    {"path", 8},
                                                    {"resources", 1},
                                                    {"tray", 12},
                                                    {"webview", 4},
                                                    {"window", 32}}));
}

TEST(Capabilities, OnlyTheMainWindowsLocalPageHoldsThem) {
  auto grants = main_window_grants();
  EXPECT_TRUE(check_call(grants, "main", webview::PageOrigin::kLocal, "plugin:window|show"));
  EXPECT_FALSE(check_call(grants, "other", webview::PageOrigin::kLocal, "plugin:window|show"));
  EXPECT_FALSE(check_call(grants, "main", webview::PageOrigin::kRemote, "plugin:window|show"));
  EXPECT_FALSE(check_call(grants, "main", webview::PageOrigin::kLocal, "plugin:window|close"));
}

}  // namespace
}  // namespace corvel::shell
