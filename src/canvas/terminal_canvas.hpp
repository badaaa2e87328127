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
  // A line, finished or not, keeps at most its newest this many bytes (cut at a character
  // boundary). No real screen line comes near it; it only stops a program that never writes a
  // line feed from growing the agent's memory without end.
  static constexpr std::size_t kMaxLineBytes = std::size_t{64} * 1024;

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

 private:
  // A feed runs in two passes over the new text only: escape sequences are stripped into the
  // scratch buffer, then the stripped text is cut into lines. The unfinished line is carried from
  // feed to feed and never read again except to finish it.
  std::string_view strip(const unsigned char* p, const unsigned char* end);
  void cut_lines_raw(std::string_view s);
  void cut_lines_optimized(std::string_view s, bool cr_before);
  bool prepare_pending_for_optimized();

  void append_to_pending(std::string_view s, std::size_t carriage_returns);
  void set_pending(std::string_view s);
  void finish_pending_line_raw();
  void trim_pending(std::size_t keep);

  void clear();
  void add_line(std::string_view s);
  void add_segments(std::string_view line);
  void add_pending_as_line();
  std::string& line_at(std::size_t index);
  const std::string& line_at(std::size_t index) const;

  // Completed lines in a ring: slot (first_ + i) % kMaxLines holds line i; strings keep their
  // storage when a line leaves, so a steady stream of lines allocates nothing.
  std::vector<std::string> slots_;
  std::size_t first_ = 0;
  std::size_t count_ = 0;

  std::string pending_;
  std::string last_sent_pending_;
  // First line changed since the last report; -1 for none.
  std::int64_t dirty_from_ = -1;
  bool raw_;

  // Carriage returns in the unfinished line: Raw mode keeps them until the line ends; an Optimized
  // feed folds them first.
  std::size_t pending_crs_ = 0;

  // The stripped text of the current feed; kept between feeds so as not to allocate each time.
  std::string scratch_;
};

}  // namespace corvel
