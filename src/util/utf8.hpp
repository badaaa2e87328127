#pragma once
// The agent's one UTF-8 decoder: checks, boundaries, lossy decoding and single characters.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvel {

// At bytes[i]: how many bytes form a whole valid character (> 0), or, as a negative number, how
// many bytes starting there look like the beginning of one before it breaks off or the input ends.
int utf8_sequence_at(std::string_view bytes, std::size_t i);

// Length of the longest prefix of `bytes` that is valid UTF-8 (everything before the first invalid
// or unfinished sequence).
std::size_t valid_utf8_prefix(std::string_view bytes);

// Length of the longest prefix of `bytes` that ends on a character boundary of valid UTF-8 input,
// given that the input may continue after it. Used to hold back a character split across reads.
std::size_t complete_utf8_prefix(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// One well-formed character: its code point and how many bytes it takes.
struct Utf8Char {
  char32_t code_point = 0;
  std::size_t length = 0;
};

// The well-formed character that starts at bytes[i]; nothing when the bytes there are not one
// (invalid, overlong, a surrogate, or cut off by the end).
std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t i);

// The well-formed character that ends exactly at bytes[end] (exclusive); nothing when none does.
std::optional<Utf8Char> utf8_char_before(std::string_view bytes, std::size_t end);

// `bytes` as UTF-8, each invalid or unfinished sequence (its longest valid-looking part, at least
// one byte) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// What a script sees of UTF-8 text: its length in UTF-16 code units (each invalid or unfinished
// sequence counted as the one U+FFFD that decode_utf8_lossy puts in its place), whether it is
// well-formed, and whether it holds a NUL.
struct Utf16Length {
  std::size_t units = 0;
  bool well_formed = true;
  bool has_nul = false;
};
Utf16Length utf16_length(std::string_view bytes);

}  // namespace corvel
