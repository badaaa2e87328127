// The shared text helpers: one UTF-8 character reader, the Unicode trim and the case folding.
#include "util/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "util/utf8.hpp"

namespace {

using namespace std::string_view_literals;

TEST(Utf8Char, ReadsOnlyWellFormedCharacters) {
  struct Case {
    std::string_view bytes;
    char32_t code_point;  // 0 with length 0: no character
    std::size_t length;
  };
  const Case cases[] = {
      {"A", U'A', 1},
      {"\xC3\xA9", U'\u00E9', 2},          // é
      {"\xE4\xB8\x89", U'\u4E09', 3},      // 三
      {"\xF0\x9F\x98\x80", 0x1F600, 4},    // an emoji
      {"\xC0\xA0", 0, 0},                  // an overlong space
      {"\xED\xA0\x80", 0, 0},              // an encoded surrogate
      {"\xE4\xB8", 0, 0},                  // cut off by the end
      {"\x80", 0, 0},                      // a lone continuation byte
      {""sv, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.bytes));
    auto got = corvel::utf8_char_at(c.bytes, 0);
    ASSERT_EQ(got.has_value(), c.length != 0);
    if (!got) continue;
    EXPECT_EQ(got->code_point, c.code_point);
    EXPECT_EQ(got->length, c.length);
    auto before = corvel::utf8_char_before(c.bytes, c.bytes.size());
    ASSERT_TRUE(before.has_value());
    EXPECT_EQ(before->code_point, c.code_point);
  }
}

TEST(Text, TrimsUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const Case cases[] = {
      {" \t\n1.2.3\r ", "1.2.3"},
      {"\xE3\x80\x80" "1.0\xC2\xA0", "1.0"},                       // ideographic space, no-break space
      {"\xE2\x80\x8B" "1.0", "\xE2\x80\x8B" "1.0"},                // zero width space is no White_Space
      {"a b", "a b"},                                              // inside stays
      {"\xC0\xA0" "x\xC0\xA0", "\xC0\xA0" "x\xC0\xA0"},            // an overlong space is no character
      {"  ", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(corvel::trim_unicode_space(c.text), c.trimmed);
  }
}

TEST(Text, FoldsAsciiCaseAndTheKelvinSign) {
  EXPECT_EQ(corvel::fold_ascii_case("PowerShell.EXE"), "powershell.exe");
  EXPECT_EQ(corvel::fold_ascii_case("\xE2\x84\xAA" "sh"), "ksh");      // the Kelvin sign
  EXPECT_EQ(corvel::fold_ascii_case("\xC3\x89" "X"), "\xC3\x89" "x");  // other letters stay as they are
}

}  // namespace
