#include "reference_canvas.hpp"

#include <array>

namespace corvel::testing {
namespace {

const std::array<std::string_view, 11> kResetSequences = {
    "\x1b[2J",   "\x1b[3J", "\033c",     "\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h",
    "\x1b[?47l", "\x1b[H",  "\x1b[1;1H", "\x1b[;H",     "\x1b[1H",
};

struct Character {
  char32_t code;
  std::string bytes;
};

// Decodes UTF-8 text into characters; the input is whole, valid characters.
std::vector<Character> characters(std::string_view text) {
  std::vector<Character> out;
  std::size_t i = 0;
  while (i < text.size()) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    char32_t code = len == 1 ? lead : len == 2 ? (lead & 0x1F) : len == 3 ? (lead & 0x0F) : (lead & 0x07);
    for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    }
    out.push_back({code, std::string(text.substr(i, len))});
    i += len;
  }
  return out;
}

std::vector<std::string> split(const std::string& s, char at) {
  std::vector<std::string> pieces(1);
  for (char c : s) {
    if (c == at) {
      pieces.emplace_back();
    } else {
      pieces.back().push_back(c);
    }
  }
  return pieces;
}

}  // namespace

void ReferenceCanvas::feed(std::string_view text) {
  // 1. The work text.
  std::string w = pending_ + std::string(text);

  // 2. Screen resets, earliest occurrence first, repeated on the rest.
  for (;;) {
    std::size_t best = std::string::npos;
    std::size_t best_length = 0;
    for (std::string_view sequence : kResetSequences) {
      std::size_t at = w.find(sequence);
      if (at != std::string::npos && at < best) {
        best = at;
        best_length = sequence.size();
      }
    }
    if (best == std::string::npos) break;
    lines_.clear();
    dirty_from_ = -1;
    pending_.clear();
    last_sent_pending_.clear();
    w = w.substr(best + best_length);
  }

  // 3. Escape sequences, character by character.
  std::vector<Character> chars = characters(w);
  std::string s;
  std::size_t i = 0;
  auto in = [&](std::size_t k, char32_t lo, char32_t hi) {
    return k < chars.size() && chars[k].code >= lo && chars[k].code <= hi;
  };
  while (i < chars.size()) {
    if (chars[i].code != 0x1B) {
      s += chars[i].bytes;
      ++i;
      continue;
    }
    if (i + 1 == chars.size()) break;
    char32_t next = chars[i + 1].code;
    if (next == '[') {
      i += 2;
      while (in(i, 0x30, 0x3F))
        ++i;
      while (in(i, 0x20, 0x2F))
        ++i;
      if (in(i, 0x40, 0x7E)) ++i;
    } else if (next == ']') {
      i += 2;
      while (i < chars.size() && chars[i].code != 0x07)
        ++i;
      if (i < chars.size()) ++i;
    } else {
      ++i;
    }
  }

  // 4. CR LF to LF, one pass.
  std::string folded;
  for (std::size_t k = 0; k < s.size(); ++k) {
    if (s[k] == '\r' && k + 1 < s.size() && s[k + 1] == '\n') {
      folded += '\n';
      ++k;
    } else {
      folded += s[k];
    }
  }

  // 5, 6. Pieces; the last is the unfinished line.
  std::vector<std::string> pieces = split(folded, '\n');
  pending_ = pieces.back();
  if (!raw_) {
    std::size_t cr = pending_.rfind('\r');
    if (cr != std::string::npos) pending_ = pending_.substr(cr + 1);
  }

  // 7. Completed lines.
  for (std::size_t p = 0; p + 1 < pieces.size(); ++p) {
    std::vector<std::string> segments = split(pieces[p], '\r');
    if (raw_) {
      for (const auto& segment : segments)
        add_line(segment);
    } else {
      add_line(segments[0]);
      for (std::size_t g = 1; g < segments.size(); ++g) {
        if (lines_.empty()) {
          add_line(segments[g]);
        } else {
          replace_last_line(segments[g]);
        }
      }
    }
  }
}

void ReferenceCanvas::add_line(const std::string& s) {
  if (dirty_from_ == -1) dirty_from_ = static_cast<std::int64_t>(lines_.size());
  lines_.push_back(s);
  while (lines_.size() > max_lines_) {
    lines_.pop_front();
    if (dirty_from_ > 0) --dirty_from_;
  }
}

void ReferenceCanvas::replace_last_line(const std::string& s) {
  auto k = static_cast<std::int64_t>(lines_.size()) - 1;
  lines_[static_cast<std::size_t>(k)] = s;
  if (dirty_from_ == -1 || dirty_from_ > k) dirty_from_ = k;
}

std::optional<std::map<std::uint32_t, std::string>> ReferenceCanvas::take_changes() {
  std::map<std::uint32_t, std::string> changes;
  auto count = static_cast<std::int64_t>(lines_.size());
  if (dirty_from_ >= 0 && dirty_from_ < count) {
    for (std::int64_t i = dirty_from_; i < count; ++i) {
      changes[static_cast<std::uint32_t>(i)] = lines_[static_cast<std::size_t>(i)];
    }
    dirty_from_ = count;
  }
  if (pending_ != last_sent_pending_) {
    if (!pending_.empty()) changes[static_cast<std::uint32_t>(count)] = pending_;
    last_sent_pending_ = pending_;
  }
  if (changes.empty()) return std::nullopt;
  return changes;
}

std::vector<std::string> ReferenceCanvas::snapshot() const {
  std::vector<std::string> out(lines_.begin(), lines_.end());
  if (!pending_.empty()) out.push_back(pending_);
  return out;
}

void ReferenceCanvas::mark_all_sent() {
  dirty_from_ = static_cast<std::int64_t>(lines_.size());
  last_sent_pending_ = pending_;
}

}  // namespace corvel::testing
