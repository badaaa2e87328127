#pragma once
// A short text that the service keeps for the user; the page types it into a session.

#include <cstdint>
#include <string>
#include <vector>

#include "core/wire.hpp"

namespace corvel {

struct QuickCommand {
  std::uint64_t id = 0;
  std::string command;

  bool operator==(const QuickCommand&) const = default;
};

// One entry per array element, in order; unreadable ids give 0, a missing command the empty text.
// A value that is not an array gives the empty list. Never fails.
std::vector<QuickCommand> parse_quick_commands(const Json& array);

// {"id": number, "command": string}, in that order.
OrderedJson quick_command_to_record(const QuickCommand& command);

// The debug form for trace lines: QuickCommand { id: 7, command: "ls" }, a list in [a, b].
std::string fmt_debug(const QuickCommand& command);
std::string fmt_debug(const std::vector<QuickCommand>& commands);

}  // namespace corvel
