#pragma once
// The arguments of a script call that takes one string: GVariant's "a{sv}" with a single entry,
// serialised around the string where it already lies, so that a large text reaches WebKit without a
// copy of ours. (A dictionary built with GVariantBuilder is serialised again, into a new copy of the
// whole text, as soon as WebKit reads it.)
//
// Use: a buffer that starts with `argument_prefix(name)`, the text appended after it, then
// `string_argument` on the whole buffer.
//
// Thread safety: pure functions.

#include <string>
#include <string_view>

#include "webview/glib_ptr.hpp"

namespace corvel::webview {

// The bytes before the text: the entry's name, its NUL and the padding to the value's alignment.
std::string argument_prefix(std::string_view name);

// The "a{sv}" whose one entry `name` holds the text that follows the prefix in `buffer` (valid
// UTF-8 without NUL bytes). Takes the buffer over; the variant frees it.
GVariantPtr string_argument(std::string buffer, std::string_view name);

}  // namespace corvel::webview
