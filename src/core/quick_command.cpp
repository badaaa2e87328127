#include "core/quick_command.hpp"

#include <cstdio>
#include <limits>
#include <string_view>

#include "util/utf8.hpp"

namespace corvel {
namespace {

// An optional "+" and at least one decimal digit, fitting in 64 bits; anything else is 0.
std::uint64_t id_from_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return 0;
    value = value * 10 + digit;
  }
  return value;
}

std::uint64_t read_id(const Json& entry) {
  auto it = entry.find("id");
  if (it == entry.end()) return 0;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto n = it->get<std::int64_t>();
    return n >= 0 ? static_cast<std::uint64_t>(n) : 0;
  }
  if (it->is_string()) return id_from_text(it->get_ref<const std::string&>());
  return 0;
}

// Characters that have no visible form of their own (controls, format characters, private use);
// the debug form writes them as \u{...} so that a trace line shows what is really there.
bool is_invisible(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7f && cp <= 0x9f) || cp == 0xad || (cp >= 0x600 && cp <= 0x605) || cp == 0x61c ||
         cp == 0x6dd || cp == 0x70f || cp == 0x180e || (cp >= 0x200b && cp <= 0x200f) ||
         (cp >= 0x2028 && cp <= 0x202e) || (cp >= 0x2060 && cp <= 0x206f) || (cp >= 0xe000 && cp <= 0xf8ff) ||
         cp == 0xfeff || (cp >= 0xfff9 && cp <= 0xfffb);
}

// Debug quoting: backslash escapes for the quote, the backslash and invisible characters.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  while (!text.empty()) {
    const auto character = utf8_char_at(text, 0);
    if (!character) {  // not UTF-8: the byte goes through as it is
      out += text.front();
      text.remove_prefix(1);
      continue;
    }
    const char32_t cp = character->code_point;
    const std::size_t len = character->length;
    switch (cp) {
      case U'"':
        out += "\\\"";
        break;
      case U'\\':
        out += "\\\\";
        break;
      case U'\n':
        out += "\\n";
        break;
      case U'\r':
        out += "\\r";
        break;
      case U'\t':
        out += "\\t";
        break;
      case U'\0':
        out += "\\0";
        break;
      default:
        if (is_invisible(cp)) {
          char buffer[16];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(cp));
          out += buffer;
        } else {
          out += text.substr(0, len);
        }
    }
    text.remove_prefix(len);
  }
  out += '"';
}

}  // namespace

std::vector<QuickCommand> parse_quick_commands(const Json& array) {
  std::vector<QuickCommand> result;
  if (!array.is_array()) return result;
  result.reserve(array.size());
  for (const auto& element : array) {
    QuickCommand entry;
    if (element.is_object()) {
      entry.id = read_id(element);
      if (auto it = element.find("command"); it != element.end() && it->is_string()) {
        entry.command = it->get<std::string>();
      }
    }
    result.push_back(std::move(entry));
  }
  return result;
}

OrderedJson quick_command_to_record(const QuickCommand& command) {
  OrderedJson record = OrderedJson::object();
  record["id"] = command.id;
  record["command"] = command.command;
  return record;
}

std::string fmt_debug(const QuickCommand& command) {
  std::string out = "QuickCommand { id: ";
  out += std::to_string(command.id);
  out += ", command: ";
  append_quoted(out, command.command);
  out += " }";
  return out;
}

std::string fmt_debug(const std::vector<QuickCommand>& commands) {
  std::string out = "[";
  for (std::size_t i = 0; i < commands.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt_debug(commands[i]);
  }
  out += "]";
  return out;
}

}  // namespace corvel
