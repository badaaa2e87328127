#include "core/wire.hpp"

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

std::string write_message(const Json& message) {
  return message.dump(-1, ' ', /*ensure_ascii=*/false, Json::error_handler_t::replace);
}

Result<IncomingMessage> read_frame(std::string_view text) {
  // The JSON reader would skip a leading byte order mark, but a frame that starts with one is not
  // JSON text.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return Error{"parse error"};
  // The JSON reader stops at a NUL byte as if the text ended there, which would accept a valid
  // value followed by NUL and anything at all; JSON text never holds a raw NUL.
  if (text.find('\0') != std::string_view::npos) return Error{"parse error"};

  // The callback sees each container's start with the number of containers around it; refuse
  // the one that would be the 128th level instead of letting deep input reach the recursion.
  bool too_deep = false;
  auto depth_guard = [&too_deep](int depth, Json::parse_event_t event, Json&) {
    if ((event == Json::parse_event_t::object_start || event == Json::parse_event_t::array_start) &&
        depth >= kMaxFrameDepth) {
      too_deep = true;
      return false;
    }
    return true;
  };
  Json value = Json::parse(text.begin(), text.end(), depth_guard, /*allow_exceptions=*/false);
  if (too_deep || value.is_discarded()) return Error{"parse error"};

  IncomingMessage message;
  if (value.is_object()) {
    auto it = value.find("type");
    if (it != value.end() && it->is_string()) message.type = it->get<std::string>();
  }
  message.value = std::move(value);
  return message;
}

std::string describe_json_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean `" + value.dump() + "`";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return "integer `" + value.dump() + "`";
    case Json::value_t::number_float:
      return "floating point `" + value.dump() + "`";
    case Json::value_t::string:
      return "string " + write_message(value);
    case Json::value_t::array:
      return "sequence";
    case Json::value_t::object:
      return "map";
    case Json::value_t::binary:
      return "byte array";
    case Json::value_t::discarded:
      break;
  }
  return "value";
}

}  // namespace corvel
