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

// Program output is escaped by our own writer, for speed: it must write exactly what the JSON library
// writes for the same text, also for control characters, invalid UTF-8 and characters cut short.
namespace {

std::string library_string(std::string_view text) {
  return corvel::Json(std::string(text)).dump(-1, ' ', false, corvel::Json::error_handler_t::replace);
}

std::string our_string(std::string_view text) {
  std::string out = "prefix";  // appends, leaving what is there alone
  corvel::append_json_string(out, text);
  EXPECT_EQ(out.substr(0, 6), "prefix");
  return out.substr(6);
}

}  // namespace

TEST(Wire, OutputTextIsEscapedAsTheJsonLibraryEscapesIt) {
  struct Case {
    const char* why;
    std::string text;
  };
  const std::string long_ascii(1000, 'x');
  const Case cases[] = {
      {"empty", ""},
      {"plain ASCII, longer than one word", "the quick brown fox jumps over the lazy dog"},
      {"quotation mark and backslash at every place in a word", "\"a\\bc\"de\\\"fgh\\"},
      {"short escapes", "\b\t\n\f\r"},
      {"other control characters as \\u00xx", std::string("\x00\x01\x0b\x0e\x1b\x1f", 6)},
      {"DEL is copied",
       "a\x7f"
       "b"},
      {"terminal colours", "\x1b[1;32mok\x1b[0m\r\n"},
      {"two-, three- and four-byte characters", "é构建😀"},
      {"a lone continuation byte", "a\x80z"},
      {"bytes that never start a character", "\xc0\xc1\xf5\xff"},
      {"overlong and surrogate forms", "\xe0\x80\x80|\xed\xa0\x80|\xf0\x80\x80\x80"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80"},
      {"a character cut short by another start",
       "\xe6\x9e"
       "\xe6\x9e\x84"},
      {"a character cut short by ASCII",
       "\xf0\x9f\x98"
       "a"},
      {"a character cut short at the end", std::string("abc\xe6\x9e", 5)},
      {"a start byte at the end", "abc\xf0"},
      {"a long run then an escape", long_ascii + "\n" + long_ascii},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(our_string(c.text), library_string(c.text));
  }
}

TEST(Wire, OutputTextIsEscapedAsTheLibraryDoesForEveryShortByteString) {
  // Bytes at the edges of every class: controls, the two escaped marks, ASCII, continuation bytes
  // and each kind of start byte with its special second-byte range.
  const unsigned char edges[] = {0x00, 0x09, 0x1f, 0x20, '"',  '\\', 'a',  0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                 0xc0, 0xc1, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf3, 0xf4, 0xf5, 0xff};
  int mismatches = 0;
  std::string text;
  auto check = [&] {
    if (our_string(text) != library_string(text) && ++mismatches <= 5) {
      ADD_FAILURE() << "differs for bytes " << ::testing::PrintToString(text);
    }
  };
  for (unsigned char a : edges) {
    for (unsigned char b : edges) {
      for (unsigned char c : edges) {
        // With six plain bytes before, the odd bytes straddle the end of the first eight-byte word.
        for (std::size_t lead : {std::size_t{0}, std::size_t{6}}) {
          text.assign(lead, 'p');
          text += static_cast<char>(a);
          text += static_cast<char>(b);
          text += static_cast<char>(c);
          check();
          text += "\xe6\x9e\x84";  // and a whole character after them
          check();
        }
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
}

TEST(Wire, OutputSplitAtEveryByteIsEscapedAsTheLibraryDoes) {
  // The reader hands output over in pieces, and a piece may end inside a character.
  const std::string output = "构建 \x1b[32mok\x1b[0m \"😀\"\r\n\\é";
  for (std::size_t cut = 0; cut <= output.size(); ++cut) {
    SCOPED_TRACE(cut);
    const std::string head = output.substr(0, cut), tail = output.substr(cut);
    EXPECT_EQ(our_string(head), library_string(head));
    EXPECT_EQ(our_string(tail), library_string(tail));
  }
}
