#include "commands/json_debug.hpp"

#include <cstdio>

namespace corvel {
namespace {

void append_quoted(std::string& out, const std::string& text) {
  // Reuse the JSON writer's UTF-8 handling (invalid bytes become U+FFFD), then rewrite its escapes
  // in the debug form: \n, \r, \t, \", \\ and \u{..} for the other control characters.
  const std::string json = Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '"';
  for (std::size_t i = 1; i + 1 < json.size(); ++i) {
    char c = json[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    char next = json[++i];
    switch (next) {
      case 'n':
      case 'r':
      case 't':
      case '"':
      case '\\':
        out += '\\';
        out += next;
        break;
      case 'b':
        out += "\\u{8}";
        break;
      case 'f':
        out += "\\u{c}";
        break;
      case 'u': {
        // \u00XX: a control character.
        unsigned code = std::stoul(json.substr(i + 1, 4), nullptr, 16);
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "\\u{%x}", code);
        out += buffer;
        i += 4;
        break;
      }
      default:
        out += next;
        break;
    }
  }
  out += '"';
}

void append_debug(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      out += "Null";
      return;
    case Json::value_t::boolean:
      out += value.get<bool>() ? "Bool(true)" : "Bool(false)";
      return;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      out += "Number(" + value.dump() + ")";
      return;
    case Json::value_t::string:
      out += "String(";
      append_quoted(out, value.get_ref<const std::string&>());
      out += ')';
      return;
    case Json::value_t::array: {
      out += "Array [";
      bool first = true;
      for (const auto& element : value) {
        if (!first) out += ", ";
        first = false;
        append_debug(out, element);
      }
      out += ']';
      return;
    }
    case Json::value_t::object: {
      out += "Object {";
      bool first = true;
      for (const auto& [key, element] : value.items()) {
        if (!first) out += ", ";
        first = false;
        append_quoted(out, key);
        out += ": ";
        append_debug(out, element);
      }
      out += '}';
      return;
    }
    case Json::value_t::binary:
      out += "Bytes(" + std::to_string(value.get_binary().size()) + ")";
      return;
  }
}

}  // namespace

std::string json_debug_text(const Json& value) {
  std::string out;
  append_debug(out, value);
  return out;
}

}  // namespace corvel
