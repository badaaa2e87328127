#include "util/json_text.hpp"

#include <cstdint>
#include <cstring>

#include "util/utf8.hpp"

namespace corvel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Broadcasts a byte into every byte of a 64-bit word.
constexpr std::uint64_t every_byte(std::uint8_t b) {
  return 0x0101010101010101ULL * b;
}

// Non-zero when one of the eight bytes of `w` needs more than a plain copy: a control character, the
// quotation mark, the backslash, or a byte of a multi-byte character (which must be validated).
inline std::uint64_t needs_care(std::uint64_t w) {
  constexpr std::uint64_t kHigh = every_byte(0x80);
  const std::uint64_t below_space = (w - every_byte(0x20)) & ~w;
  const std::uint64_t q = w ^ every_byte('"');
  const std::uint64_t quote = (q - every_byte(0x01)) & ~q;
  const std::uint64_t b = w ^ every_byte('\\');
  const std::uint64_t backslash = (b - every_byte(0x01)) & ~b;
  return (below_space | quote | backslash | w) & kHigh;
}

inline bool plain(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\';
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out += '"';
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t size = text.size();
  std::size_t run = 0;  // the start of the bytes not yet written, all of them copied as they are
  std::size_t i = 0;
  while (i < size) {
    // Plain ASCII eight bytes at a time, then whole characters one by one.
    std::uint64_t word;
    if (i + 8 <= size && (std::memcpy(&word, s + i, 8), !needs_care(word))) {
      i += 8;
      continue;
    }
    const unsigned char c = s[i];
    if (plain(c)) {
      ++i;
      continue;
    }
    // The common three-byte characters (CJK among them) without the general check.
    if ((c & 0xF0) == 0xE0 && c != 0xE0 && c != 0xED && i + 2 < size && (s[i + 1] & 0xC0) == 0x80 &&
        (s[i + 2] & 0xC0) == 0x80) {
      i += 3;
      continue;
    }
    // A byte of a character: a whole valid one is copied; otherwise `taken` bytes of it are
    // replaced by one U+FFFD (negative from the decoder: how far it looked like a character).
    std::size_t taken = 1;
    if (c >= 0x80) {
      const int length = utf8_sequence_at(text, i);
      if (length > 0) {
        i += static_cast<std::size_t>(length);
        continue;
      }
      taken = static_cast<std::size_t>(-length);
    }
    out.append(text.data() + run, i - run);
    if (c < 0x80) {
      char escape[6] = {'\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
      std::size_t escape_length = 2;
      switch (c) {
        case '"':
          escape[1] = '"';
          break;
        case '\\':
          escape[1] = '\\';
          break;
        case '\b':
          escape[1] = 'b';
          break;
        case '\t':
          escape[1] = 't';
          break;
        case '\n':
          escape[1] = 'n';
          break;
        case '\f':
          escape[1] = 'f';
          break;
        case '\r':
          escape[1] = 'r';
          break;
        default:
          escape_length = 6;
      }
      out.append(escape, escape_length);
      ++i;
    } else {
      // Not a character: one U+FFFD for the bytes taken so far; the byte that broke the sequence
      // starts afresh, unless it was the first.
      out += kReplacement;
      i += taken;
    }
    run = i;
  }
  out.append(text.data() + run, size - run);
  out += '"';
}

std::string json_object_with_text(std::string_view fields_json, std::string_view key, std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\r";
  const std::size_t open = fields_json.find_first_not_of(kBlank);
  const std::size_t close = fields_json.find_last_not_of(kBlank);
  std::string_view inner;
  if (open != std::string_view::npos && close > open) inner = fields_json.substr(open + 1, close - open - 1);
  const bool no_fields = inner.find_first_not_of(kBlank) == std::string_view::npos;
  std::string out;
  out.reserve(key.size() + text.size() + inner.size() + 8);
  out += '{';
  append_json_string(out, key);
  out += ':';
  append_json_string(out, text);
  if (!no_fields) out.append(",").append(inner);
  out += '}';
  return out;
}

}  // namespace corvel
