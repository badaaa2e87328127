#include "util/utf8.hpp"

#include <cstdint>
#include <cstring>

namespace corvel {
namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

}  // namespace

int utf8_sequence_at(std::string_view bytes, std::size_t i) {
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
    int length = utf8_sequence_at(bytes, i);
    if (length <= 0) return i;
    i += static_cast<std::size_t>(length);
  }
  return size;
}

std::size_t complete_utf8_prefix(std::string_view bytes) {
  // Only the last three bytes can hold an unfinished character: a valid beginning cut off by the
  // end of the input.
  std::size_t start = bytes.size() > 3 ? bytes.size() - 3 : 0;
  for (std::size_t i = start; i < bytes.size(); ++i) {
    if (static_cast<unsigned char>(bytes[i]) < 0xC0) continue;
    int length = utf8_sequence_at(bytes, i);
    if (length < 0 && i + static_cast<std::size_t>(-length) == bytes.size()) return i;
  }
  return bytes.size();
}

bool is_valid_utf8(std::string_view bytes) {
  return valid_utf8_prefix(bytes) == bytes.size();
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
    int length = utf8_sequence_at(bytes, i);
    out.append(kReplacement);
    i += static_cast<std::size_t>(length < 0 ? -length : 1);
  }
  return out;
}

std::optional<Utf8Char> utf8_char_at(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return std::nullopt;
  const int length = utf8_sequence_at(bytes, i);
  if (length <= 0) return std::nullopt;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  char32_t code_point = length == 1 ? byte(0) : byte(0) & (0x7F >> length);
  for (int k = 1; k < length; ++k)
    code_point = (code_point << 6) | (byte(static_cast<std::size_t>(k)) & 0x3F);
  return Utf8Char{code_point, static_cast<std::size_t>(length)};
}

std::optional<Utf8Char> utf8_char_before(std::string_view bytes, std::size_t end) {
  for (std::size_t length = 1; length <= 4 && length <= end; ++length) {
    auto found = utf8_char_at(bytes, end - length);
    if (found && found->length == length) return found;
  }
  return std::nullopt;
}

Utf16Length utf16_length(std::string_view bytes) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ull, kOnes = 0x0101010101010101ull;
  Utf16Length result;
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  while (i < size) {
    // Eight ASCII bytes, none of them NUL, at a time.
    std::uint64_t word;
    if (i + 8 <= size && (std::memcpy(&word, s + i, 8), (word & kHigh) == 0 && ((word - kOnes) & ~word & kHigh) == 0)) {
      result.units += 8;
      i += 8;
      continue;
    }
    const unsigned char c = s[i];
    if (c < 0x80) {
      result.has_nul = result.has_nul || c == 0;
      ++result.units;
      ++i;
      continue;
    }
    const int length = utf8_sequence_at(bytes, i);
    if (length > 0) {
      result.units += length == 4 ? 2 : 1;  // beyond the BMP: a surrogate pair
      i += static_cast<std::size_t>(length);
    } else {
      result.well_formed = false;
      ++result.units;
      i += static_cast<std::size_t>(length < 0 ? -length : 1);
    }
  }
  return result;
}

}  // namespace corvel
