#pragma once
// Small text helpers shared by the core, the link and the updater.

#include <string>
#include <string_view>

namespace corvel {

// The characters of Unicode's White_Space property.
bool is_unicode_white_space(char32_t code_point);

// `text` without White_Space characters at either end (UTF-8 in and out; a byte that is not part of
// a well-formed character stops the trim).
std::string_view trim_unicode_space(std::string_view text);

// ASCII letters lower-cased, the Kelvin sign (U+212A, whose lower case is the ASCII "k") as "k",
// every other byte as it is. Enough to compare against lower-case ASCII words.
std::string fold_ascii_case(std::string_view text);

// What a web address parser makes of the text before it reads it: C0 controls and spaces at either
// end stripped, tabs and line breaks anywhere dropped (an address pasted with a trailing line break
// still works).
std::string clean_web_address(std::string_view text);

}  // namespace corvel
