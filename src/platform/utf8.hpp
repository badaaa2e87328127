#pragma once
// UTF-8 checks shared by the platform layer and the agent.

#include <cstddef>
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

// `bytes` as UTF-8, each invalid or unfinished sequence (its longest valid-looking part, at least
// one byte) replaced by U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

}  // namespace corvel
