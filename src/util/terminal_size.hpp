#pragma once
// The size of a terminal, as every layer passes it: columns first, then rows, always by name.

#include <cstdint>

namespace corvel {

struct TerminalSize {
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;

  bool operator==(const TerminalSize&) const = default;
};

}  // namespace corvel
