#pragma once

#include <string_view>

namespace corvel {

// Appends "[<ms since 1970>] <message>\n" to the agent's log file. Finds the file anew on every
// call, never fails towards the caller, and writes each line with one append so that lines of
// concurrent callers stay whole. Safe from any thread, at any time.
void write_log(std::string_view message);

}  // namespace corvel
