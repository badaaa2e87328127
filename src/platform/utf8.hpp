#pragma once
// UTF-8 checks shared by the platform layer and the agent.

#include <cstddef>
#include <string_view>

namespace corvel {

// Length of the longest prefix of `bytes` that ends on a character boundary of valid UTF-8 input,
// given that the input may continue after it. Used to hold back a character split across reads.
std::size_t complete_utf8_prefix(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

}  // namespace corvel
