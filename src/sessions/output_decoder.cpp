#include "sessions/output_decoder.hpp"

#include <cstdint>
#include <cstring>

namespace corvel {
namespace {

// At bytes[i]: how many bytes form a whole valid character (> 0), or, as a negative number, how
// many bytes starting there look like the beginning of one before it breaks off or the input ends.
int scan_sequence(std::string_view bytes, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  unsigned char lead = byte(i);
  if (lead < 0x80) return 1;
  int need;
  unsigned char lo = 0x80, hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 3;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 4;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k < need; ++k) {
    if (i + k >= bytes.size()) return -k;
    unsigned char c = byte(i + k);
    bool fits = k == 1 ? (c >= lo && c <= hi) : (c >= 0x80 && c <= 0xBF);
    if (!fits) return -k;
  }
  return need;
}

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

std::size_t valid_utf8_prefix(std::string_view bytes) {
  std::size_t i = 0;
  const std::size_t size = bytes.size();
  while (i < size) {
    // Plain ASCII is by far the common case; skip it eight bytes at a time.
    while (i + 8 <= size) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, 8);
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= size) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    int length = scan_sequence(bytes, i);
    if (length <= 0) return i;
    i += static_cast<std::size_t>(length);
  }
  return size;
}

std::string decode_utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t valid = valid_utf8_prefix(bytes.substr(i));
    out.append(bytes.substr(i, valid));
    i += valid;
    if (i >= bytes.size()) break;
    int length = scan_sequence(bytes, i);
    out.append(kReplacement);
    i += static_cast<std::size_t>(length < 0 ? -length : 1);
  }
  return out;
}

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
