#pragma once

#include <string_view>

namespace corvel {

// Appends "[<ms since 1970>] <message>\n" to the agent's log file. Finds the file anew on every
// call, never fails towards the caller, and writes each line with one append so that lines of
// concurrent callers stay whole. Safe from any thread, at any time.
void write_log(std::string_view message);

// Writes "<line>\n" to standard error, nothing before it, with one write, so that lines of
// concurrent callers stay whole. Needs no set-up, never throws, and a stream that fails drops the
// line. Safe from any thread, at any time.
void write_error_line(std::string_view line) noexcept;

// The tag that opens the trace lines of the page's commands and of the core on standard error.
inline constexpr std::string_view kTraceTag = "[cmd] ";

// Writes kTraceTag and `text` as one line to standard error (see write_error_line).
void write_trace_line(std::string_view text) noexcept;

}  // namespace corvel
