// The scripts put into the application's pages name only what the application's context gives:
// the bridge's global, its message handler and its token.
#include "webview/bridge_script.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>

namespace corvel::webview {
namespace {

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

TEST(BridgeScript, TheGlobalMustBeAScriptIdentifier) {
  struct Case {
    const char* name;
    bool valid;
  };
  const Case cases[] = {
      {"__appIpc", true},            // the usual form
      {"$bridge2", true},            // "$" and digits after the first character
      {"", false},                   // nothing to name
      {"2bridge", false},            // a digit first
      {"app-ipc", false},            // not an identifier: the script would read a subtraction
      {"app.ipc", false},            // a property path, not one global
      {"a'b", false},                // would end the quoted name in defineProperty
      {"a b", false},                // two words
      {"\xc3\xa9t\xc3\xa9", false},  // only ASCII is taken
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(valid_script_identifier(c.name), c.valid);
  }
}

TEST(BridgeScript, NamesWhatTheApplicationGivesAndNothingElse) {
  const std::string bridge = bridge_script("__appIpc", "apphandler", "00ff", true);
  EXPECT_NE(bridge.find("if (window.__appIpc) return;"), std::string::npos);
  EXPECT_NE(bridge.find("Object.defineProperty(window, '__appIpc',"), std::string::npos);
  EXPECT_NE(bridge.find("messageHandlers['apphandler']"), std::string::npos);
  EXPECT_NE(bridge.find("var token = '00ff';"), std::string::npos);
  EXPECT_NE(bridge.find("automation: true"), std::string::npos);
  EXPECT_NE(bridge_script("__appIpc", "apphandler", "00ff", false).find("automation: false"), std::string::npos);

  const std::string plugin = init_script_with_bridge(link_handler_script(), "__appIpc");
  EXPECT_EQ(plugin.rfind("(function (ipc) {\n", 0), 0u);
  EXPECT_NE(plugin.find("\n})(window.__appIpc);"), std::string::npos);

  EXPECT_EQ(deliver_call("__appIpc", "batch"), "return window.__appIpc&&window.__appIpc.__deliver(batch);");

  for (const std::string& script : {bridge, plugin}) {
    EXPECT_EQ(script.find('@'), std::string::npos) << "a marker left unfilled";
    EXPECT_EQ(lower(script).find("corvel"), std::string::npos) << "the layer names a product";
  }
}

}  // namespace
}  // namespace corvel::webview
