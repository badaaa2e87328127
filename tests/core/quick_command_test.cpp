#include "core/quick_command.hpp"

#include <gtest/gtest.h>

namespace {

using corvel::Json;
using corvel::QuickCommand;

TEST(QuickCommands, ReadsIdsAndCommandsLeniently) {
  struct Case {
    const char* element;
    QuickCommand expected;
  };
  const Case cases[] = {
      {R"({"id":5,"command":"ls"})", {5, "ls"}},
      {R"({"id":18446744073709551615,"command":"max"})", {18446744073709551615ull, "max"}},
      {R"({"id":"42","command":"a"})", {42, "a"}},
      {R"({"id":"+7","command":"b"})", {7, "b"}},
      {R"({"id":"18446744073709551615"})", {18446744073709551615ull, ""}},
      {R"({"id":"18446744073709551616"})", {0, ""}},  // one past 64 bits
      {R"({"id":"-3"})", {0, ""}},
      {R"({"id":""})", {0, ""}},
      {R"({"id":"+"})", {0, ""}},
      {R"({"id":"4 2"})", {0, ""}},
      {R"({"id":-1})", {0, ""}},
      {R"({"id":3.0})", {0, ""}},
      {R"({"id":1e2})", {0, ""}},
      {R"({"id":null,"command":5})", {0, ""}},
      {R"({"command":"no id"})", {0, "no id"}},
      {"7", {0, ""}},
      {R"(["x"])", {0, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.element);
    auto list = corvel::parse_quick_commands(Json::array({Json::parse(c.element)}));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0], c.expected);
  }
}

TEST(QuickCommands, KeepsCountAndOrderIncludingDuplicates) {
  auto list = corvel::parse_quick_commands(
      Json::parse(R"([{"id":2,"command":"b"},{"id":1,"command":"a"},{"id":2,"command":"b"}])"));
  EXPECT_EQ(list, (std::vector<QuickCommand>{{2, "b"}, {1, "a"}, {2, "b"}}));
  EXPECT_TRUE(corvel::parse_quick_commands(Json::array()).empty());
  EXPECT_TRUE(corvel::parse_quick_commands(Json::object()).empty());
}

TEST(QuickCommands, RecordPutsIdBeforeCommand) {
  EXPECT_EQ(corvel::quick_command_to_record({9, "构建 \"x\""}).dump(-1, ' ', false),
            R"({"id":9,"command":"构建 \"x\""})");
}

TEST(QuickCommands, DebugForm) {
  EXPECT_EQ(corvel::fmt_debug(QuickCommand{7, "ls"}), R"(QuickCommand { id: 7, command: "ls" })");
  EXPECT_EQ(corvel::fmt_debug(QuickCommand{0, "a\"b\\c\n\r\t\x01\x7f\xc2\x85 é"}),
            R"(QuickCommand { id: 0, command: "a\"b\\c\n\r\t\u{1}\u{7f}\u{85} é" })");
  EXPECT_EQ(corvel::fmt_debug(QuickCommand{3, "zero\u200bwidth \xef\xbb\xbf 构建"}),
            R"(QuickCommand { id: 3, command: "zero\u{200b}width \u{feff} 构建" })");
  EXPECT_EQ(corvel::fmt_debug(std::vector<QuickCommand>{{1, "a"}, {2, "b"}}),
            R"([QuickCommand { id: 1, command: "a" }, QuickCommand { id: 2, command: "b" }])");
  EXPECT_EQ(corvel::fmt_debug(std::vector<QuickCommand>{}), "[]");
}

}  // namespace
