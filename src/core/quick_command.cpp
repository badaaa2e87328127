#include "core/quick_command.hpp"

#include <cstdio>
#include <limits>
#include <string_view>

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

// Debug quoting: backslash escapes for the quote, the backslash and control characters.
void append_quoted(std::string& out, std::string_view text) {
  out += '"';
  for (std::size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}", static_cast<unsigned>(c));
          out += buffer;
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
          // The C1 control characters U+0080..U+009F, escaped like the C0 ones.
          char buffer[12];
          std::snprintf(buffer, sizeof buffer, "\\u{%x}",
                        static_cast<unsigned>(static_cast<unsigned char>(text[i + 1])));
          out += buffer;
          ++i;
        } else {
          out += static_cast<char>(c);
        }
    }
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
