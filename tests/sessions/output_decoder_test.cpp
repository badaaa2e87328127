// Decoding of terminal output read in blocks: whole characters only, replacement of bad bytes.
#include "sessions/output_decoder.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "util/utf8.hpp"

namespace corvel {
namespace {

// Feeds the pieces as consecutive reads and returns the texts, the end of the output included.
std::vector<std::string> decode_pieces(const std::vector<std::string>& pieces) {
  OutputDecoder decoder;
  std::vector<std::string> texts;
  for (const auto& piece : pieces) {
    std::memcpy(decoder.space(), piece.data(), piece.size());
    texts.push_back(decoder.take(piece.size()));
  }
  if (decoder.has_carry()) texts.push_back(decoder.finish());
  return texts;
}

std::string joined(const std::vector<std::string>& texts) {
  std::string all;
  for (const auto& text : texts)
    all += text;
  return all;
}

TEST(Utf8Decoding, LossyDecodingReplacesEachBadSequenceOnce) {
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"plain text unchanged", "abc 中文 \xF0\x9F\x98\x80", "abc 中文 \xF0\x9F\x98\x80"},
      {"lone continuation byte", "a\x80z", "a\xEF\xBF\xBDz"},
      {"truncated three-byte sequence is one replacement", "\xE4\xB8z", "\xEF\xBF\xBDz"},
      {"byte never valid in UTF-8", "\xFF\xFE", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"overlong lead", "\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"surrogate half", "\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"unfinished at the very end", "ok\xF0\x9F\x98", "ok\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decode_utf8_lossy(c.in), c.out);
    EXPECT_TRUE(is_valid_utf8(decode_utf8_lossy(c.in)));
  }
  EXPECT_EQ(valid_utf8_prefix("abcdefghij\xE4\xB8"), 10u);
  EXPECT_EQ(valid_utf8_prefix("abcdefgh\x80xyz"), 8u);
  EXPECT_EQ(valid_utf8_prefix("0123456789abcdef"), 16u);
}

// Every way of cutting mixed text into two or three reads gives back the text, whole characters in
// every piece.
TEST(OutputDecoder, TextCutAtEveryBoundaryComesOutWhole) {
  const std::string text = "a中\xF0\x9F\x98\x80é\r\nzß";
  for (std::size_t cut1 = 0; cut1 <= text.size(); ++cut1) {
    for (std::size_t cut2 = cut1; cut2 <= text.size(); ++cut2) {
      SCOPED_TRACE("cuts at " + std::to_string(cut1) + " and " + std::to_string(cut2));
      auto texts = decode_pieces({text.substr(0, cut1), text.substr(cut1, cut2 - cut1), text.substr(cut2)});
      EXPECT_EQ(joined(texts), text);
      for (const auto& piece : texts)
        EXPECT_TRUE(is_valid_utf8(piece));
    }
  }
}

TEST(OutputDecoder, CharacterSplitAcrossReadsStartsTheSecondText) {
  // 中 is E4 B8 AD: the first read holds "x" and two bytes of it.
  auto texts = decode_pieces({"x\xE4\xB8", "\xADy"});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "x");
  EXPECT_EQ(texts[1], "中y");

  // A read of nothing but the beginning of a character gives an empty text.
  texts = decode_pieces({"\xE4", "\xB8", "\xAD"});
  EXPECT_EQ(texts, (std::vector<std::string>{"", "", "中"}));
}

TEST(OutputDecoder, InvalidByteNearTheEndIsCarriedThenReplaced) {
  // Fewer than 4 bytes after the valid part wait for the next read...
  auto texts = decode_pieces({"ab\xFF", "cdef"});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "ab");
  EXPECT_EQ(texts[1],
            "\xEF\xBF\xBD"
            "cdef");

  // ...4 or more are decoded at once, with a replacement character.
  texts =
      decode_pieces({"ab\xFF"
                     "cdef"});
  EXPECT_EQ(texts, (std::vector<std::string>{"ab\xEF\xBF\xBD"
                                             "cdef"}));

  // At the end of the output the carry comes out replaced.
  texts = decode_pieces({"ab\xE4\xB8"});
  EXPECT_EQ(texts, (std::vector<std::string>{"ab", "\xEF\xBF\xBD"}));
}

TEST(OutputDecoder, FullReadsKeepTheirBytes) {
  // A full 16 KiB read that ends inside a character: the carry goes in front of the next read.
  std::string block(OutputDecoder::kReadSize - 1, 'x');
  block += "\xE4";
  auto texts = decode_pieces({block, std::string("\xB8\xAD") + std::string(OutputDecoder::kReadSize - 2, 'y')});
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], std::string(OutputDecoder::kReadSize - 1, 'x'));
  EXPECT_EQ(texts[1], "中" + std::string(OutputDecoder::kReadSize - 2, 'y'));
}

}  // namespace
}  // namespace corvel
