#pragma once
// Turns the terminal's output bytes, read in blocks, into UTF-8 text without cutting a character in
// two: an unfinished sequence at the end of a block waits for the next one.
//
// Thread safety: an OutputDecoder belongs to the one thread that reads the output.

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvel {

class OutputDecoder {
 public:
  static constexpr std::size_t kReadSize = 16384;  // one read of the terminal's output
  static constexpr std::size_t kMaxCarry = 3;

  // Where the next read goes: kReadSize bytes right after the bytes carried over.
  char* space() { return buffer_.data() + carry_; }

  // The text of the carried bytes and the `count` bytes just read into space(). A tail of fewer
  // than 4 bytes after the valid part is carried to the next call; a longer one is decoded with
  // replacement characters. The text may be empty.
  std::string take(std::size_t count);

  // At the end of the output: the carried bytes, decoded with replacement characters.
  std::string finish();

  bool has_carry() const { return carry_ != 0; }

 private:
  std::array<char, kReadSize + kMaxCarry> buffer_{};
  std::size_t carry_ = 0;
};

}  // namespace corvel
