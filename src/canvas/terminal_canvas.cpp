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
constexpr char kCr = '\r';
constexpr char kLf = '\n';

// A feed larger than this gives its scratch memory back afterwards.
constexpr std::size_t kScratchKeep = std::size_t{256} * 1024;

bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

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

struct ResetSequence {
  const unsigned char* at = nullptr;
  std::size_t length = 0;
};

// The last screen-reset sequence in [begin, end). The text is read front to back, the order in
// which memory is fetched fastest, and each candidate position is checked as it comes.
ResetSequence find_last_reset(const unsigned char* begin, const unsigned char* end) {
  ResetSequence last;
  const unsigned char* p = begin;
#ifdef CORVEL_CANVAS_SSE2
  // Blocks of 16 starting positions, each needing five bytes beyond it. A position is a
  // candidate when it holds ESC followed by "c", or by "[" and then "H" or "?" at offset 2, "J" or
  // "H" at offset 3, or "H" at offset 5; every reset sequence passes, most other sequences do not.
  const __m128i esc = _mm_set1_epi8(static_cast<char>(kEsc));
  const __m128i lbracket = _mm_set1_epi8('[');
  const __m128i c = _mm_set1_epi8('c');
  const __m128i h = _mm_set1_epi8('H');
  const __m128i j = _mm_set1_epi8('J');
  const __m128i question = _mm_set1_epi8('?');
  auto load = [](const unsigned char* at) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(at)); };
  for (; end - p >= 21; p += 16) {
    __m128i b1 = load(p + 1);
    __m128i b2 = load(p + 2);
    __m128i b3 = load(p + 3);
    __m128i after_bracket = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(b2, h), _mm_cmpeq_epi8(b2, question)),
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b3, j), _mm_cmpeq_epi8(b3, h)), _mm_cmpeq_epi8(load(p + 5), h)));
    __m128i second = _mm_or_si128(_mm_cmpeq_epi8(b1, c), _mm_and_si128(_mm_cmpeq_epi8(b1, lbracket), after_bracket));
    auto mask = static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(load(p), esc), second)));
    while (mask != 0) {
      int bit = std::countr_zero(mask);
      if (std::size_t n = reset_length(p + bit, end); n != 0) last = {p + bit, n};
      mask &= mask - 1;
    }
  }
#endif
  for (; p != end; ++p) {
    if (*p == kEsc) {
      if (std::size_t n = reset_length(p, end); n != 0) last = {p, n};
    }
  }
  return last;
}

// The first position in [p, end) that holds a or b, or end.
const char* find_either(const char* p, const char* end, char a, char b) {
#ifdef CORVEL_CANVAS_SSE2
  const __m128i va = _mm_set1_epi8(a);
  const __m128i vb = _mm_set1_epi8(b);
  for (; end - p >= 16; p += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto mask =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, va), _mm_cmpeq_epi8(v, vb))));
    if (mask != 0) return p + std::countr_zero(mask);
  }
#endif
  while (p != end && *p != a && *p != b)
    ++p;
  return p;
}

// The first c in [p, end), or end. The distances searched are short (from one escape sequence
// to the next), where a plain vector loop beats the C library's search.
inline const char* find_byte(const char* p, const char* end, char c) {
#ifdef CORVEL_CANVAS_SSE2
  const __m128i vc = _mm_set1_epi8(c);
  for (; end - p >= 16; p += 16) {
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vc)));
    if (mask != 0) return p + std::countr_zero(mask);
  }
#endif
  while (p != end && *p != c)
    ++p;
  return p;
}

// Position of the last c in s, or npos.
std::size_t find_last(std::string_view s, char c) {
  const char* begin = s.data();
  const char* p = begin + s.size();
#ifdef CORVEL_CANVAS_SSE2
  const __m128i vc = _mm_set1_epi8(c);
  while (p - begin >= 16) {
    p -= 16;
    auto mask = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), vc)));
    if (mask != 0) return static_cast<std::size_t>(p - begin) + static_cast<std::size_t>(31 - std::countl_zero(mask));
  }
#endif
  while (p != begin) {
    if (*--p == c) return static_cast<std::size_t>(p - begin);
  }
  return std::string_view::npos;
}

std::size_t count_carriage_returns(std::string_view s) {
  const char* p = s.data();
  const char* end = p + s.size();
  std::size_t count = 0;
#ifdef CORVEL_CANVAS_SSE2
  const __m128i cr = _mm_set1_epi8(kCr);
  while (end - p >= 16) {
    // Up to 255 blocks per round, so that no byte counter overflows; the sum of absolute
    // differences against zero then adds the sixteen counters up.
    __m128i counters = _mm_setzero_si128();
    for (int round = 0; round < 255 && end - p >= 16; ++round, p += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, cr));
    }
    __m128i sums = _mm_sad_epu8(counters, _mm_setzero_si128());
    count += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; p != end; ++p)
    count += *p == kCr ? 1 : 0;
  return count;
}

// The newest at most kMaxLineBytes bytes of a line, starting at a character boundary.
std::string_view newest_part(std::string_view line) {
  if (line.size() <= TerminalCanvas::kMaxLineBytes) return line;
  std::size_t from = line.size() - TerminalCanvas::kMaxLineBytes;
  while (from < line.size() && is_continuation(line[from]))
    ++from;
  return line.substr(from);
}

// Stores a line in a ring slot, reusing its storage unless that is far larger than needed (so
// that one burst of huge lines does not pin their memory for the session's life).
void store_line(std::string& slot, std::string_view s) {
  if (slot.data() == s.data()) return;  // already in place
  if (slot.capacity() > 4096 && slot.capacity() / 2 > s.size()) {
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
  // reset sequence lies wholly in the new text; and since reset sequences cannot overlap, cutting
  // after the first one again and again ends after the last one.
  bool cr_before = false;
  if (ResetSequence reset = find_last_reset(begin, end); reset.at != nullptr) {
    clear();
    from = reset.at + reset.length;
  } else if (!raw_ && pending_crs_ != 0) {
    cr_before = prepare_pending_for_optimized();
  }

  std::string_view stripped = strip(from, end);
  if (raw_) {
    cut_lines_raw(stripped);
  } else {
    cut_lines_optimized(stripped, cr_before);
  }
  if (scratch_.size() > kScratchKeep) std::string().swap(scratch_);
}

std::string_view TerminalCanvas::strip(const unsigned char* p, const unsigned char* end) {
  auto find_esc = [end](const unsigned char* from) {
    return reinterpret_cast<const unsigned char*>(
        find_byte(reinterpret_cast<const char*>(from), reinterpret_cast<const char*>(end), static_cast<char>(kEsc)));
  };
  const unsigned char* esc = find_esc(p);
  if (esc == end) return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(end - p)};

  // 16 bytes of slack let a short run go over in one vector copy.
  if (scratch_.size() < static_cast<std::size_t>(end - p) + 16) scratch_.resize(static_cast<std::size_t>(end - p) + 16);
  char* out = scratch_.data();
  for (;;) {
    auto n = static_cast<std::size_t>(esc - p);
#ifdef CORVEL_CANVAS_SSE2
    if (n <= 16 && end - p >= 16) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    } else {
      std::memcpy(out, p, n);
    }
#else
    std::memcpy(out, p, n);
#endif
    out += n;
    if (esc == end) break;
    p = esc + 1;
    if (p == end) break;  // ESC as the last character is dropped
    if (*p == '[') {
      // Control sequence: parameters, then intermediates, then one final character. A character
      // that fits none of these ends it and is read as ordinary input.
      ++p;
      while (p != end && *p >= 0x30 && *p <= 0x3F)
        ++p;
      while (p != end && *p >= 0x20 && *p <= 0x2F)
        ++p;
      if (p != end && *p >= 0x40 && *p <= 0x7E) ++p;
    } else if (*p == ']') {
      // Operating-system command: up to and including the next BEL, or to the end of the text.
      ++p;
      const void* bel = std::memchr(p, kBel, static_cast<std::size_t>(end - p));
      p = bel != nullptr ? static_cast<const unsigned char*>(bel) + 1 : end;
    }
    // Any other character after ESC: only the ESC goes; the character is read normally.
    esc = find_esc(p);
  }
  return {scratch_.data(), static_cast<std::size_t>(out - scratch_.data())};
}

// Raw: a finished line is cut at every carriage return and each segment becomes a line; the
// unfinished line keeps its carriage returns.
void TerminalCanvas::cut_lines_raw(std::string_view s) {
  const char* end = s.data() + s.size();
  const char* line = s.data();
  std::size_t crs = 0;  // carriage returns in the current line of s
  bool first = true;    // the current line continues the unfinished line
  for (const char* q = line;;) {
    q = find_either(q, end, kCr, kLf);
    if (q == end) break;
    if (*q == kCr) {
      ++crs;
      ++q;
      continue;
    }
    std::string_view piece(line, static_cast<std::size_t>(q - line));
    if (first) {
      append_to_pending(piece, crs);
      finish_pending_line_raw();
      first = false;
    } else {
      // CR LF counts as LF alone.
      if (!piece.empty() && piece.back() == kCr) {
        piece.remove_suffix(1);
        --crs;
      }
      piece = newest_part(piece);
      if (crs != 0) {
        add_segments(piece);
      } else {
        add_line(piece);
      }
    }
    line = q + 1;
    q = line;
    crs = 0;
  }
  append_to_pending({line, static_cast<std::size_t>(end - line)}, crs);
  trim_pending(kMaxLineBytes);
}

// Optimized: a finished line is its last carriage-return segment, and so is the unfinished line.
// cr_before: a carriage return stands between the unfinished line and s (left by a Raw feed).
void TerminalCanvas::cut_lines_optimized(std::string_view s, bool cr_before) {
  const char* end = s.data() + s.size();
  const char* line = s.data();
  const char* last_cr = nullptr;  // the last carriage return in the current line of s
  const char* prev_cr = nullptr;  // the one before it
  bool first = true;              // the current line continues the unfinished line
  for (const char* q = line;;) {
    q = find_either(q, end, kCr, kLf);
    if (q == end) break;
    if (*q == kCr) {
      prev_cr = last_cr;
      last_cr = q;
      ++q;
      continue;
    }
    const char* piece_end = q;
    const char* cr = last_cr;
    bool after_cr = first && cr_before;
    // CR LF counts as LF alone: the CR right before the LF is either in s or the one before s.
    if (last_cr != nullptr && last_cr == q - 1) {
      piece_end = last_cr;
      cr = prev_cr;
    } else if (q == line) {
      after_cr = false;
    }
    if (cr != nullptr) {
      add_line(newest_part({cr + 1, static_cast<std::size_t>(piece_end - cr - 1)}));
    } else if (first && !after_cr) {
      append_to_pending({line, static_cast<std::size_t>(piece_end - line)}, 0);
      trim_pending(kMaxLineBytes);
      add_pending_as_line();
    } else {
      add_line(newest_part({line, static_cast<std::size_t>(piece_end - line)}));
    }
    if (first) pending_.clear();
    first = false;
    line = q + 1;
    q = line;
    last_cr = prev_cr = nullptr;
  }
  if (last_cr != nullptr) {
    set_pending({last_cr + 1, static_cast<std::size_t>(end - last_cr - 1)});
  } else if (first && cr_before) {
    set_pending({line, static_cast<std::size_t>(end - line)});
  } else {
    append_to_pending({line, static_cast<std::size_t>(end - line)}, 0);
    trim_pending(kMaxLineBytes);
  }
}

// An Optimized feed after a Raw one: the unfinished line becomes its last segment. Returns
// whether it ended in a carriage return, which may yet pair with a line feed.
bool TerminalCanvas::prepare_pending_for_optimized() {
  bool cr_at_end = !pending_.empty() && pending_.back() == kCr;
  if (cr_at_end) pending_.pop_back();
  if (std::size_t cr = find_last(pending_, kCr); cr != std::string_view::npos) pending_.erase(0, cr + 1);
  pending_crs_ = 0;
  return cr_at_end;
}

void TerminalCanvas::append_to_pending(std::string_view s, std::size_t carriage_returns) {
  // The line may grow to twice the bound before it is cut back, so that cutting costs O(1) per
  // byte; the exact bound holds whenever a line is finished and at the end of every feed.
  if (pending_.size() + s.size() > 2 * kMaxLineBytes) {
    if (s.size() >= kMaxLineBytes) {
      set_pending(newest_part(s));
      return;
    }
    trim_pending(kMaxLineBytes - s.size());
  }
  pending_.append(s);
  pending_crs_ += carriage_returns;
}

void TerminalCanvas::set_pending(std::string_view s) {
  s = newest_part(s);
  pending_.assign(s);
  pending_crs_ = raw_ ? count_carriage_returns(s) : 0;
}

void TerminalCanvas::finish_pending_line_raw() {
  // CR LF counts as LF alone; the CR to drop is the byte just before.
  if (!pending_.empty() && pending_.back() == kCr) {
    pending_.pop_back();
    --pending_crs_;
  }
  trim_pending(kMaxLineBytes);
  if (pending_crs_ != 0) {
    add_segments(pending_);
    pending_.clear();
    pending_crs_ = 0;
  } else {
    add_pending_as_line();
  }
}

void TerminalCanvas::trim_pending(std::size_t keep) {
  if (pending_.size() <= keep) return;
  // Keep the newest text, starting at a character boundary.
  std::size_t drop = pending_.size() - keep;
  while (drop < pending_.size() && is_continuation(pending_[drop]))
    ++drop;
  if (pending_crs_ != 0) pending_crs_ -= count_carriage_returns(std::string_view(pending_).substr(0, drop));
  pending_.erase(0, drop);
}

void TerminalCanvas::clear() {
  first_ = 0;
  count_ = 0;
  dirty_from_ = -1;
  pending_.clear();
  last_sent_pending_.clear();
  pending_crs_ = 0;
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

void TerminalCanvas::add_segments(std::string_view line) {
  for (std::size_t start = 0;;) {
    std::size_t cr = line.find(kCr, start);
    if (cr == std::string_view::npos) {
      add_line(line.substr(start));
      return;
    }
    add_line(line.substr(start, cr - start));
    start = cr + 1;
  }
}

// The unfinished line becomes a line; ordinary lines trade storage with the slot they go to
// instead of being copied.
void TerminalCanvas::add_pending_as_line() {
  if (pending_.capacity() > 4096) {
    add_line(pending_);
    pending_.clear();
    return;
  }
  std::string& slot = count_ < kMaxLines ? line_at(count_) : slots_[first_];
  if (slot.capacity() > 4096) std::string().swap(slot);
  slot.swap(pending_);
  pending_.clear();
  add_line(slot);  // the text is in place already
}

std::string& TerminalCanvas::line_at(std::size_t index) {
  return slots_[(first_ + index) % kMaxLines];
}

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
  for (std::size_t i = 0; i < count_; ++i)
    lines.push_back(line_at(i));
  if (!pending_.empty()) lines.push_back(pending_);
  return lines;
}

void TerminalCanvas::mark_all_sent() {
  dirty_from_ = static_cast<std::int64_t>(count_);
  last_sent_pending_ = pending_;
}

bool TerminalCanvas::raw() const {
  return raw_;
}

void TerminalCanvas::set_raw(bool raw) {
  raw_ = raw;
}

std::size_t TerminalCanvas::line_count() const {
  return count_;
}

const std::string& TerminalCanvas::pending() const {
  return pending_;
}

}  // namespace corvel
