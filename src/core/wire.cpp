#include "core/wire.hpp"

namespace corvel {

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
