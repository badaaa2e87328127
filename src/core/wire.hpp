#pragma once
// The service's wire format: one JSON value per WebSocket text frame.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/json_text.hpp"  // append_json_string writes a string value as write_message does
#include "util/result.hpp"

namespace corvel {

// nlohmann::json keeps object keys in a std::map, so every object we build writes its keys in
// ascending byte order, nested ones too.
using Json = nlohmann::json;

// Records written from their fields (a project, a quick command) keep their field order instead.
using OrderedJson = nlohmann::ordered_json;

// Writes a message compactly: no blanks, keys in ascending byte order, UTF-8 unescaped; only the
// quotation mark, the backslash and U+0000..U+001F are escaped. Invalid UTF-8 in a string is
// replaced by U+FFFD rather than failing.
std::string write_message(const Json& message);

// One incoming frame: the "type" when it is a string (else empty) and the whole parsed value.
struct IncomingMessage {
  std::string type;
  Json value;
};

// Reads a text frame. Fails with "parse error" unless the text is exactly one JSON value (no byte
// order mark before it) with nothing but white space after it, nesting arrays and objects less than
// 128 deep.
Result<IncomingMessage> read_frame(std::string_view text);

inline constexpr int kMaxFrameDepth = 127;

// How a JSON value is named in the readers' error texts: "null", "boolean `true`", "integer `7`",
// "floating point `1.5`", "string \"x\"", "sequence", "map", "byte array".
std::string describe_json_value(const Json& value);

}  // namespace corvel
