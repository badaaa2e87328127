#include "canvas/terminal_canvas.hpp"

#include <bit>
#include <cstring>

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define CORVEL_CANVAS_SSE2 1
#endif

namespace corvel {
namespace {

constexpr unsigned char kEsc = 0x1B;
constexpr unsigned char kBel = 0x07;
constexpr unsigned char kCr = '\r';
constexpr unsigned char kLf = '\n';

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

bool starts_with(const unsigned char* p, const unsigned char* end, std::string_view s) {
  return static_cast<std::size_t>(end - p) >= s.size() && std::memcmp(p, s.data(), s.size()) == 0;
}

// Length of the screen-reset sequence that starts at p (an ESC), or 0. The sequences: erase
// display, erase scroll-back, full reset, enter and leave the alternate screen (both forms) and
// the four spellings of cursor home. None is a prefix of another, so at most one matches.
std::size_t reset_length(const unsigned char* p, const unsigned char* end) {
  if (end - p < 3) return end - p == 2 && p[1] == 'c' ? 2 : 0;
  if (p[1] == 'c') return 2;
  if (p[1] != '[') return 0;
  switch (p[2]) {
    case 'H':
      return 3;
    case '2':
      return starts_with(p, end, "\x1b[2J") ? 4 : 0;
    case '3':
      return starts_with(p, end, "\x1b[3J") ? 4 : 0;
    case ';':
      return starts_with(p, end, "\x1b[;H") ? 4 : 0;
    case '1':
      if (starts_with(p, end, "\x1b[1H")) return 4;
      return starts_with(p, end, "\x1b[1;1H") ? 6 : 0;
    case '?':
      for (std::string_view s : {"\x1b[?1049h", "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l"}) {
        if (starts_with(p, end, s)) return s.size();
      }
      return 0;
    default:
      return 0;
  }
}

// The last ESC in [begin, end), or nullptr.
const unsigned char* find_last_esc(const unsigned char* begin, const unsigned char* end) {
#ifdef CORVEL_CANVAS_SSE2
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  while (end - begin >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, esc)));
    if (mask != 0) return end - 16 + (31 - std::countl_zero(mask));
    end -= 16;
  }
#endif
  while (end != begin) {
    if (*--end == kEsc) return end;
  }
  return nullptr;
}

// The first ESC, CR or LF in [p, end), or end.
const unsigned char* find_special(const unsigned char* p, const unsigned char* end) {
#ifdef CORVEL_CANVAS_SSE2
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kCr));
  const __m128i lf = _mm_set1_epi8(static_cast<char>(kLf));
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, esc), _mm_cmpeq_epi8(v, cr)),
                               _mm_cmpeq_epi8(v, lf));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(hit));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  while (p != end && *p != kEsc && *p != kCr && *p != kLf) ++p;
  return p;
}

// Stores a line in a ring slot, reusing its storage unless that is far larger than needed (so
// that one burst of huge lines does not pin their memory for the session's life).
void store_line(std::string& slot, std::string_view s) {
  if (slot.capacity() > 4096 && slot.capacity() / 4 > s.size()) {
    std::string(s).swap(slot);
  } else {
    slot.assign(s);
  }
}

}  // namespace

TerminalCanvas::TerminalCanvas(bool raw) : slots_(kMaxLines), raw_(raw) {}

void TerminalCanvas::feed(std::string_view text) {
  const auto* begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = begin + text.size();
  const unsigned char* from = begin;

  // Screen resets: the canvas is cleared and everything up to the end of the last reset sequence
  // is dropped. The unfinished line never holds an ESC (stripping removes every one), so every
  // reset sequence lies wholly in the new text, and the last one is found by looking backwards.
  bool cleared = false;
  for (const unsigned char* e = end; (e = find_last_esc(begin, e)) != nullptr;) {
    if (std::size_t n = reset_length(e, end); n != 0) {
      clear();
      from = e + n;
      cleared = true;
      break;
    }
  }
  // The new text continues the unfinished line; an Optimized feed first folds the carriage
  // returns that a Raw feed left in it.
  if (!cleared && !raw_ && pending_has_cr_) refold_pending();

  strip_into_lines(from, end);
  finish_feed();
}

void TerminalCanvas::strip_into_lines(const unsigned char* p, const unsigned char* end) {
  while (p != end) {
    const unsigned char* special = find_special(p, end);
    if (special != p) append_text(p, static_cast<std::size_t>(special - p));
    if (special == end) return;
    p = special + 1;
    if (*special == kLf) {
      line_feed();
    } else if (*special == kCr) {
      carriage_return();
    } else if (p == end) {
      return;  // ESC as the last character is dropped
    } else if (*p == '[') {
      // Control sequence: parameters, then intermediates, then one final character. A character
      // that fits none of these ends it and is read as ordinary input.
      ++p;
      while (p != end && *p >= 0x30 && *p <= 0x3F) ++p;
      while (p != end && *p >= 0x20 && *p <= 0x2F) ++p;
      if (p != end && *p >= 0x40 && *p <= 0x7E) ++p;
    } else if (*p == ']') {
      // Operating-system command: up to and including the next BEL, or to the end of the text.
      ++p;
      const void* bel = std::memchr(p, kBel, static_cast<std::size_t>(end - p));
      p = bel != nullptr ? static_cast<const unsigned char*>(bel) + 1 : end;
    }
    // Any other character after ESC: only the ESC goes; the character is read normally.
  }
}

void TerminalCanvas::append_text(const unsigned char* p, std::size_t n) {
  if (cr_held_) {
    // Optimized: a carriage return not followed by a line feed starts a new segment.
    pending_.clear();
    cr_held_ = false;
  }
  // Let the line grow to twice the bound before cutting it back, so that cutting costs O(1) per
  // byte; the exact bound is applied when the line is finished and at the end of the feed.
  if (pending_.size() + n > 2 * kMaxLineBytes) {
    if (n >= kMaxLineBytes) {
      std::size_t from = n - kMaxLineBytes;
      while (from < n && is_continuation(p[from])) ++from;
      pending_.assign(reinterpret_cast<const char*>(p + from), n - from);
      return;
    }
    trim_pending(kMaxLineBytes - n);
  }
  pending_.append(reinterpret_cast<const char*>(p), n);
}

void TerminalCanvas::carriage_return() {
  if (raw_) {
    // Raw keeps the carriage returns until the line is finished: the unfinished line is shown
    // with them, and a finished line is cut into its segments.
    if (pending_.size() >= 2 * kMaxLineBytes) trim_pending(kMaxLineBytes);
    pending_.push_back(static_cast<char>(kCr));
    pending_has_cr_ = true;
    return;
  }
  if (cr_held_) pending_.clear();  // CR CR: the segment between them is empty
  cr_held_ = true;
}

void TerminalCanvas::line_feed() {
  if (raw_) {
    // CR LF counts as LF alone; the CR to drop is the byte just before.
    if (!pending_.empty() && pending_.back() == static_cast<char>(kCr)) pending_.pop_back();
    trim_pending(kMaxLineBytes);
    if (pending_has_cr_) {
      std::string_view line(pending_);
      for (std::size_t start = 0;;) {
        std::size_t cr = line.find(static_cast<char>(kCr), start);
        if (cr == std::string_view::npos) {
          add_line(line.substr(start));
          break;
        }
        add_line(line.substr(start, cr - start));
        start = cr + 1;
      }
      pending_has_cr_ = false;
    } else {
      add_line(pending_);
    }
  } else {
    // Optimized: the line is its last segment; a held CR right before the LF pairs with it.
    cr_held_ = false;
    trim_pending(kMaxLineBytes);
    add_line(pending_);
  }
  pending_.clear();
}

void TerminalCanvas::finish_feed() {
  if (cr_held_) {
    // Optimized: a feed that ends in CR leaves an empty unfinished line.
    pending_.clear();
    cr_held_ = false;
  }
  trim_pending(kMaxLineBytes);
}

void TerminalCanvas::refold_pending() {
  std::string old;
  old.swap(pending_);
  pending_has_cr_ = false;
  const auto* p = reinterpret_cast<const unsigned char*>(old.data());
  const auto* end = p + old.size();
  while (p != end) {
    const void* found = std::memchr(p, kCr, static_cast<std::size_t>(end - p));
    const auto* cr = found != nullptr ? static_cast<const unsigned char*>(found) : end;
    if (cr != p) append_text(p, static_cast<std::size_t>(cr - p));
    if (cr == end) break;
    carriage_return();
    p = cr + 1;
  }
}

void TerminalCanvas::trim_pending(std::size_t keep) {
  if (pending_.size() <= keep) return;
  // Keep the newest text, starting at a character boundary.
  std::size_t drop = pending_.size() - keep;
  while (drop < pending_.size() && is_continuation(static_cast<unsigned char>(pending_[drop]))) ++drop;
  pending_.erase(0, drop);
}

void TerminalCanvas::clear() {
  first_ = 0;
  count_ = 0;
  dirty_from_ = -1;
  pending_.clear();
  last_sent_pending_.clear();
  pending_has_cr_ = false;
  cr_held_ = false;
}

void TerminalCanvas::add_line(std::string_view s) {
  if (dirty_from_ == -1) dirty_from_ = static_cast<std::int64_t>(count_);
  if (count_ < kMaxLines) {
    store_line(line_at(count_), s);
    ++count_;
    return;
  }
  // Full: the new line takes the oldest line's slot, and every index moves down by one.
  store_line(slots_[first_], s);
  first_ = (first_ + 1) % kMaxLines;
  if (dirty_from_ > 0) --dirty_from_;
}

std::string& TerminalCanvas::line_at(std::size_t index) { return slots_[(first_ + index) % kMaxLines]; }

const std::string& TerminalCanvas::line_at(std::size_t index) const {
  return slots_[(first_ + index) % kMaxLines];
}

std::optional<std::map<std::uint32_t, std::string>> TerminalCanvas::take_changes() {
  std::map<std::uint32_t, std::string> changes;
  const auto count = static_cast<std::int64_t>(count_);
  if (dirty_from_ >= 0 && dirty_from_ < count) {
    for (std::int64_t i = dirty_from_; i < count; ++i) {
      changes.emplace(static_cast<std::uint32_t>(i), line_at(static_cast<std::size_t>(i)));
    }
    dirty_from_ = count;
  }
  if (pending_ != last_sent_pending_) {
    if (!pending_.empty()) changes.emplace(static_cast<std::uint32_t>(count_), pending_);
    last_sent_pending_ = pending_;
  }
  if (changes.empty()) return std::nullopt;
  return changes;
}

std::vector<std::string> TerminalCanvas::snapshot() const {
  std::vector<std::string> lines;
  lines.reserve(count_ + 1);
  for (std::size_t i = 0; i < count_; ++i) lines.push_back(line_at(i));
  if (!pending_.empty()) lines.push_back(pending_);
  return lines;
}

void TerminalCanvas::mark_all_sent() {
  dirty_from_ = static_cast<std::int64_t>(count_);
  last_sent_pending_ = pending_;
}

bool TerminalCanvas::raw() const { return raw_; }

void TerminalCanvas::set_raw(bool raw) { raw_ = raw; }

std::size_t TerminalCanvas::line_count() const { return count_; }

const std::string& TerminalCanvas::pending() const { return pending_; }

}  // namespace corvel
