#pragma once
// Console output of one session as at most 200 plain lines plus one unfinished line, with change
// tracking for a remote viewer.
//
// Thread safety: none of its own; the core reaches it only under its lock.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

class TerminalCanvas {
 public:
  static constexpr std::size_t kMaxLines = 200;

  // raw: every carriage-return segment of a line is a line of its own; otherwise a carriage return
  // overwrites (the Optimized mode).
  explicit TerminalCanvas(bool raw);

  // Takes the next piece of console output exactly as the session delivered it.
  void feed(std::string_view text);

  // The lines changed since the last call, by index (the unfinished line has index line_count()),
  // or nothing when nothing changed.
  std::optional<std::map<std::uint32_t, std::string>> take_changes();

  // Every line, oldest first, then the unfinished line when it is not empty.
  std::vector<std::string> snapshot() const;

  // After a snapshot was sent: the next take_changes reports only later changes.
  void mark_all_sent();

  bool raw() const;
  void set_raw(bool raw);  // affects the following feeds only

  std::size_t line_count() const;
  const std::string& pending() const;

  // (the implementation adds its private state here)
};

}  // namespace corvel
