#pragma once
// A plain, slow model of the canvas, written step by step from its definition, to check the fast
// one against: every feed copies the unfinished line into a work text, searches it for each
// screen-reset sequence, strips it character by character, folds CR LF, splits at LF, and cuts
// the lines at CR. It has no bound on the unfinished line.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel::testing {

class ReferenceCanvas {
 public:
  explicit ReferenceCanvas(bool raw) : raw_(raw) {}

  void feed(std::string_view text);
  std::optional<std::map<std::uint32_t, std::string>> take_changes();
  std::vector<std::string> snapshot() const;
  void mark_all_sent();

  bool raw() const { return raw_; }
  void set_raw(bool raw) { raw_ = raw; }
  std::size_t line_count() const { return lines_.size(); }
  const std::string& pending() const { return pending_; }

 private:
  void add_line(const std::string& s);
  void replace_last_line(const std::string& s);

  std::deque<std::string> lines_;
  std::string pending_;
  std::string last_sent_pending_;
  std::size_t max_lines_ = 200;
  std::int64_t dirty_from_ = -1;
  bool raw_;
};

}  // namespace corvel::testing
