#pragma once
// The debug rendering of a JSON value for trace lines: each value written with its kind, e.g.
// Object {"cols": Number(80), "type": String("resize")}, not as JSON text.

#include <string>

#include "core/wire.hpp"

namespace corvel {

// Null, Bool(true), Number(1.5), String("a\"b"), Array [..], Object {"key": ..}. Strings are quoted
// with quotation marks, backslashes and control characters escaped; invalid UTF-8 is replaced.
std::string json_debug_text(const Json& value);

}  // namespace corvel
