#include "util/text.hpp"

#include "util/utf8.hpp"

namespace corvel {

bool is_unicode_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    auto first = utf8_char_at(text, 0);
    if (!first || !is_unicode_white_space(first->code_point)) break;
    text.remove_prefix(first->length);
  }
  while (!text.empty()) {
    auto last = utf8_char_before(text, text.size());
    if (!last || !is_unicode_white_space(last->code_point)) break;
    text.remove_suffix(last->length);
  }
  return text;
}

std::string fold_ascii_case(std::string_view text) {
  constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (text.substr(i, kKelvinSign.size()) == kKelvinSign) {
      out += 'k';
      i += kKelvinSign.size() - 1;
    } else {
      out += c;
    }
  }
  return out;
}

std::string clean_web_address(std::string_view text) {
  auto is_c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && is_c0_or_space(text.front()))
    text.remove_prefix(1);
  while (!text.empty() && is_c0_or_space(text.back()))
    text.remove_suffix(1);
  std::string cleaned;
  cleaned.reserve(text.size());
  for (char c : text) {
    if (c != '\t' && c != '\n' && c != '\r') cleaned += c;
  }
  return cleaned;
}

}  // namespace corvel
