#include "sessions/output_decoder.hpp"

#include <cstring>

#include "util/utf8.hpp"

namespace corvel {

std::string OutputDecoder::take(std::size_t count) {
  std::string_view bytes(buffer_.data(), carry_ + count);
  std::size_t valid = valid_utf8_prefix(bytes);
  std::size_t rest = bytes.size() - valid;
  if (rest > kMaxCarry) {
    carry_ = 0;
    return decode_utf8_lossy(bytes);
  }
  std::string text(bytes.substr(0, valid));
  std::memmove(buffer_.data(), buffer_.data() + valid, rest);
  carry_ = rest;
  return text;
}

std::string OutputDecoder::finish() {
  std::string text = decode_utf8_lossy(std::string_view(buffer_.data(), carry_));
  carry_ = 0;
  return text;
}

}  // namespace corvel
