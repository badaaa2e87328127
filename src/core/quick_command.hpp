#pragma once
// A short text that the service keeps for the user; the page types it into a session.

#include <cstdint>
#include <string>

namespace corvel {

struct QuickCommand {
  std::uint64_t id = 0;
  std::string command;

  bool operator==(const QuickCommand&) const = default;
};

}  // namespace corvel
