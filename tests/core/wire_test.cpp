#include "core/wire.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string nested(int depth) {
  return std::string(depth, '[') + std::string(depth, ']');
}

}  // namespace

TEST(Wire, WritesCompactSortedUnescapedUtf8) {
  corvel::Json msg = {{"type", "add_quick_cmd"},
                      {"command", "构建 \"x\"\\\n\x01\x7f"},
                      {"name", "n"},
                      {"rows", {{"9", "a"}, {"10", "b"}}}};
  EXPECT_EQ(corvel::write_message(msg),
            "{\"command\":\"构建 \\\"x\\\"\\\\\\n\\u0001\x7f\",\"name\":\"n\",\"rows\":{\"10\":\"b\",\"9\":\"a\"},"
            "\"type\":\"add_quick_cmd\"}");
}

TEST(Wire, ReadsFramesAndTheirType) {
  using namespace std::string_view_literals;
  struct Case {
    std::string_view text;
    bool ok;
    const char* type;
  };
  const Case cases[] = {
      {R"({"type":"start","command":"x"})", true, "start"},
      {" {\"type\":\"stop\"} \n\t", true, "stop"},  // trailing white space is fine
      {R"([{"type":"start"}])", true, ""},          // an array has no type
      {R"({"type":5})", true, ""},                  // a number as type reads as empty
      {"null", true, ""},
      {"42", true, ""},
      {"{\"type\":\"a\"} x", false, ""},  // trailing garbage
      {"{\"type\":\"a\"}{}", false, ""},  // two values
      {"{", false, ""},
      {"", false, ""},
      {"{\"a\":\"\xff\"}", false, ""},                 // invalid UTF-8
      {"\xEF\xBB\xBF{\"type\":\"a\"}", false, ""},     // a byte order mark is not JSON
      {"{\"type\":\"a\"}\f", false, ""},               // form feed is not JSON white space
      {"{\"a\":\"\\ud800\"}", false, ""},              // a lone surrogate escape
      {"// c\n{}", false, ""},                         // no comments
      {"{\"type\":\"x\",\"type\":\"y\"}", true, "y"},  // a repeated key: the last one counts
      // A raw NUL anywhere: the JSON reader used to stop there and accept what came before.
      {"{\"type\":\"list_dirs\"}\0garbage"sv, false, ""},
      {"123\0"sv, false, ""},
      {"\0"sv, false, ""},
      {"{\"type\":\"a\0b\"}"sv, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = corvel::read_frame(c.text);
    ASSERT_EQ(got.ok(), c.ok);
    if (c.ok)
      EXPECT_EQ(got->type, c.type);
    else
      EXPECT_EQ(got.error(), "parse error");
  }
}

TEST(Wire, NestingOf127ParsesAnd128Fails) {
  EXPECT_TRUE(corvel::read_frame(nested(127)).ok());
  EXPECT_FALSE(corvel::read_frame(nested(128)).ok());
  EXPECT_FALSE(corvel::read_frame(nested(100000)).ok());
  std::string objects;
  for (int i = 0; i < 126; ++i)
    objects += "{\"k\":";
  objects += "[]";
  for (int i = 0; i < 126; ++i)
    objects += "}";
  EXPECT_TRUE(corvel::read_frame(objects).ok());  // 126 objects + 1 array = 127
}
