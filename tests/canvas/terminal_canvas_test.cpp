#include "canvas/terminal_canvas.hpp"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <random>
#include <string>
#include <variant>
#include <vector>

#include "util/utf8.hpp"
#include "reference_canvas.hpp"

namespace corvel {
namespace {

using testing::ReferenceCanvas;
using Changes = std::optional<std::map<std::uint32_t, std::string>>;
using Lines = std::vector<std::string>;

const std::string kEsc = "\x1b";

// One step of a scripted session with the canvas.
struct Feed {
  std::string text;
};
struct SetRaw {
  bool raw;
};
struct ExpectChanges {
  Changes changes;
};
struct ExpectSnapshot {
  Lines lines;
};
struct MarkAllSent {};
struct TakeChanges {};  // a report whose content the case does not check
using Step = std::variant<Feed, SetRaw, ExpectChanges, ExpectSnapshot, MarkAllSent, TakeChanges>;

struct Script {
  const char* name;
  bool raw;
  std::vector<Step> steps;
};

std::string numbered_lines(int from, int to) {
  std::string text;
  for (int i = from; i < to; ++i)
    text += "l" + std::to_string(i) + "\n";
  return text;
}

std::vector<Script> scripts() {
  const Changes none = std::nullopt;
  return {
      // A reset clears, and only what follows it is reported.
      {"erase display then text",
       false,
       {Feed{"old\nlines\n"}, Feed{kEsc + "[2Jhi"}, ExpectSnapshot{{"hi"}}, ExpectChanges{{{{0, "hi"}}}}}},
      // Every entry of the reset table clears the canvas, cursor home included.
      {"cursor home clears", true, {Feed{"a\nb"}, Feed{kEsc + "[H"}, ExpectSnapshot{{}}, ExpectChanges{none}}},
      {"each reset form clears",
       true,
       {Feed{"a\n" + kEsc + "[3Jb\n" + kEsc + "cc\n" + kEsc + "[?1049hd\n" + kEsc + "[?1049le\n" + kEsc + "[?47hf\n" +
             kEsc + "[?47lg\n" + kEsc + "[1;1Hh\n" + kEsc + "[;Hi\n" + kEsc + "[1Hj"},
        ExpectSnapshot{{"j"}}}},
      // A clear with nothing after it is not reported to a watching viewer.
      {"reset with no text after",
       false,
       {Feed{"a\nb\n"}, ExpectChanges{{{{0, "a"}, {1, "b"}}}}, Feed{kEsc + "[2J"}, ExpectChanges{none}}},
      {"two resets in one feed", false, {Feed{"x\n" + kEsc + "[2Jy\n" + kEsc + "[Hz"}, ExpectSnapshot{{"z"}}}},
      // Sequences split between feeds: the head is dropped, the tail is text.
      {"reset split across feeds",
       false,
       {Feed{"ab" + kEsc + "[2"}, ExpectSnapshot{{"ab"}}, Feed{"J"}, ExpectSnapshot{{"abJ"}}}},
      {"colour split across feeds", true, {Feed{"x" + kEsc + "[3"}, Feed{"1my"}, ExpectSnapshot{{"x1my"}}}},
      {"escape at end of feed", true, {Feed{"x" + kEsc}, Feed{"[1mz"}, ExpectSnapshot{{"x[1mz"}}}},
      {"esc 7 and charset", false, {Feed{kEsc + "7a" + kEsc + "(B"}, ExpectSnapshot{{"7a(B"}}}},
      {"colours and cursor moves stripped",
       false,
       {Feed{kEsc + "[1;32mgreen" + kEsc + "[0m " + kEsc + "[?25l" + kEsc + "[5;10Hxy" + kEsc + "[K"},
        ExpectSnapshot{{"green xy"}}}},
      // An operating-system command runs to BEL; ESC \ does not end it.
      {"osc ended by bel", false, {Feed{"a" + kEsc + "]0;title\x07" + "b"}, ExpectSnapshot{{"ab"}}}},
      {"osc ended by string terminator swallows to bel",
       false,
       {Feed{"a" + kEsc + "]0;title" + kEsc + "\\after\nmore\x07tail"}, ExpectSnapshot{{"atail"}}}},
      {"osc without bel swallows the feed",
       false,
       {Feed{"a" + kEsc + "]0;title\nmore"}, Feed{"b"}, ExpectSnapshot{{"ab"}}}},
      {"unfinished control sequence before lf", false, {Feed{"ab" + kEsc + "[1\ncd"}, ExpectSnapshot{{"ab", "cd"}}}},
      {"control sequence ended by a non-final character",
       true,
       {Feed{kEsc + "[1;2 \xc3\xa9x" + kEsc + "[!5m"}, ExpectSnapshot{{"\xc3\xa9x5m"}}}},
      {"other controls stay", false, {Feed{"a\tb\bc\x07"}, ExpectSnapshot{{"a\tb\bc\x07"}}}},
      // Carriage returns.
      {"segments optimized", false, {Feed{"a\rb\rc\n"}, ExpectSnapshot{{"c"}}}},
      {"segments raw", true, {Feed{"a\rb\rc\n"}, ExpectSnapshot{{"a", "b", "c"}}}},
      {"cr cr lf optimized", false, {Feed{"abc\r\r\n"}, ExpectSnapshot{{""}}}},
      {"cr cr lf raw", true, {Feed{"abc\r\r\n"}, ExpectSnapshot{{"abc", ""}}}},
      {"cr lf is lf", true, {Feed{"a\r\nb\r\n"}, ExpectSnapshot{{"a", "b"}}}},
      {"cr, escape, lf folds", true, {Feed{"a\r" + kEsc + "[0m\n"}, ExpectSnapshot{{"a"}}}},
      {"progress overwrites the unfinished line",
       false,
       {Feed{"50%"}, ExpectChanges{{{{0, "50%"}}}}, Feed{"\r60%"}, ExpectSnapshot{{"60%"}},
        ExpectChanges{{{{0, "60%"}}}}}},
      {"optimized cr then lf in the next feed loses the text",
       false,
       {Feed{"abc\r"}, ExpectSnapshot{{}}, Feed{"\nx"}, ExpectSnapshot{{"", "x"}}}},
      {"raw cr then lf in the next feed folds",
       true,
       {Feed{"abc\r"}, ExpectSnapshot{{"abc\r"}}, Feed{"\nx"}, ExpectSnapshot{{"abc", "x"}}}},
      {"raw unfinished line keeps its carriage returns",
       true,
       {Feed{"10%\r20%"}, ExpectChanges{{{{0, "10%\r20%"}}}}, ExpectSnapshot{{"10%\r20%"}}}},
      // Mode flips between feeds: an Optimized feed reads the Raw unfinished line anew.
      {"raw unfinished line folded by an optimized feed",
       true,
       {Feed{"a\rb\rc"}, SetRaw{false}, Feed{""}, ExpectSnapshot{{"c"}}}},
      {"raw trailing cr pairs with lf of an optimized feed",
       true,
       {Feed{"x\ry\r"}, SetRaw{false}, Feed{"\n"}, ExpectSnapshot{{"y"}}}},
      {"optimized then raw", false, {Feed{"a\rb"}, SetRaw{true}, Feed{"\rc\n"}, ExpectSnapshot{{"b", "c"}}}},
      // The line cap and the change mark.
      {"201st line drops the oldest",
       false,
       {Feed{numbered_lines(0, 200)}, TakeChanges{}, Feed{"l200\n"}, ExpectChanges{{{{199, "l200"}}}}}},
      {"change mark lowered by the cap",
       false,
       {Feed{numbered_lines(0, 195)}, MarkAllSent{}, Feed{numbered_lines(195, 210)}}},
      {"second take reports nothing", true, {Feed{"a\nb"}, ExpectChanges{{{{0, "a"}, {1, "b"}}}}, ExpectChanges{none}}},
      {"emptied unfinished line is not reported but remembered",
       false,
       {Feed{"x"}, ExpectChanges{{{{0, "x"}}}}, Feed{"\r"}, ExpectChanges{none}, Feed{"x"},
        ExpectChanges{{{{0, "x"}}}}}},
      {"empty feed changes nothing",
       false,
       {Feed{"a\nb"}, ExpectChanges{{{{0, "a"}, {1, "b"}}}}, Feed{""}, ExpectChanges{none},
        ExpectSnapshot{{"a", "b"}}}},
      {"snapshot with and without unfinished line",
       true,
       {Feed{"a\nb\nc"}, ExpectSnapshot{{"a", "b", "c"}}, Feed{"\n"}, ExpectSnapshot{{"a", "b", "c"}}, Feed{"d\r"},
        ExpectSnapshot{{"a", "b", "c", "d\r"}}}},
      {"mark all sent reports only later changes",
       false,
       {Feed{"a\nb\nc"}, MarkAllSent{}, ExpectChanges{none}, Feed{"d\ne"}, ExpectChanges{{{{2, "cd"}, {3, "e"}}}}}},
      {"utf-8 text",
       true,
       {Feed{"\xe4\xb8\xad\xe6\x96\x87\r\n\xf0\x9f\x98\x80" + kEsc + "\xc3\xa9"},
        ExpectSnapshot{{"\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80\xc3\xa9"}}}},
  };
}

// Runs a script on either canvas, checking its expectations, and returns everything it observed.
template <typename Canvas>
std::vector<std::string> run_script(const Script& script) {
  Canvas canvas(script.raw);
  std::vector<std::string> observed;
  auto describe = [](const Changes& c) {
    if (!c) return std::string("none");
    std::string s;
    for (const auto& [i, line] : *c)
      s += std::to_string(i) + "=" + line + ";";
    return s;
  };
  for (const Step& step : script.steps) {
    if (const auto* f = std::get_if<Feed>(&step)) canvas.feed(f->text);
    if (const auto* r = std::get_if<SetRaw>(&step)) canvas.set_raw(r->raw);
    if (std::holds_alternative<MarkAllSent>(step)) canvas.mark_all_sent();
    if (std::holds_alternative<TakeChanges>(step)) observed.push_back(describe(canvas.take_changes()));
    if (const auto* c = std::get_if<ExpectChanges>(&step)) {
      Changes got = canvas.take_changes();
      EXPECT_EQ(got, c->changes);
      observed.push_back(describe(got));
    }
    if (const auto* s = std::get_if<ExpectSnapshot>(&step)) {
      EXPECT_EQ(canvas.snapshot(), s->lines);
    }
    for (const auto& line : canvas.snapshot())
      observed.push_back(line);
    observed.push_back("|" + std::to_string(canvas.line_count()) + "|" + canvas.pending());
  }
  observed.push_back(describe(canvas.take_changes()));
  return observed;
}

TEST(TerminalCanvasTest, ScriptedCases) {
  for (const Script& script : scripts()) {
    SCOPED_TRACE(script.name);
    std::vector<std::string> fast = run_script<TerminalCanvas>(script);
    std::vector<std::string> reference;
    {
      SCOPED_TRACE("reference");
      reference = run_script<ReferenceCanvas>(script);
    }
    EXPECT_EQ(fast, reference);
  }
}

TEST(TerminalCanvasTest, CapKeepsNewestLinesAndMovesTheMark) {
  // With the mark at 195 of 195, fifteen more lines push five old ones out: the report holds the
  // fifteen new lines at their shifted indices 185..199.
  TerminalCanvas canvas(false);
  canvas.feed(numbered_lines(0, 195));
  canvas.mark_all_sent();
  canvas.feed(numbered_lines(195, 210));
  auto changes = canvas.take_changes();
  ASSERT_TRUE(changes);
  ASSERT_EQ(changes->size(), 15u);
  EXPECT_EQ(changes->begin()->first, 185u);
  EXPECT_EQ(changes->begin()->second, "l195");
  EXPECT_EQ(changes->rbegin()->first, 199u);
  EXPECT_EQ(canvas.line_count(), TerminalCanvas::kMaxLines);
  EXPECT_EQ(canvas.snapshot().front(), "l10");
}

// ---- Randomised comparison with the reference ----

class StreamGenerator {
 public:
  explicit StreamGenerator(std::uint32_t seed) : rng_(seed) {}

  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return below(100) < percent; }

  // One character that may follow ESC or end a control sequence: anything at all.
  std::string any_character() {
    switch (below(8)) {
      case 0:
        return multibyte();
      case 1:
        return std::string(1, "\r\n\x1b\x07\t"[below(5)]);
      case 2:
        return std::string(1, static_cast<char>(0x40 + below(0x3F)));  // a final character
      default:
        return std::string(1, static_cast<char>(0x20 + below(0x5F)));
    }
  }

  std::string multibyte() {
    static const char* const kChars[] = {"\xc3\xa9",     "\xc3\x9f",         "\xe2\x82\xac",     "\xe4\xb8\xad",
                                         "\xe6\x96\x87", "\xf0\x9f\x98\x80", "\xf0\x9d\x84\x9e", "\xc2\x80",
                                         "\xef\xbf\xbd", "\xe2\x80\xa8"};
    return kChars[below(10)];
  }

  std::string token() {
    static const char* const kResets[] = {"\x1b[2J",     "\x1b[3J",   "\033c",     "\x1b[?1049h",
                                          "\x1b[?1049l", "\x1b[?47h", "\x1b[?47l", "\x1b[H",
                                          "\x1b[1;1H",   "\x1b[;H",   "\x1b[1H"};
    static const char* const kNearResets[] = {"\x1b[2", "\x1b[?104", "\x1b[1;", "\x1b[1;2H", "\x1b[?47",
                                              "\x1b[",  "\x1b[22J",  "\x1b[0J", "\x1b[ H",   "\x1b[?1049"};
    int kind = below(100);
    if (kind < 30) {
      std::string word;
      for (int n = 1 + below(8); n > 0; --n)
        word += static_cast<char>(0x20 + below(0x5F));
      return word;
    }
    if (kind < 38) return multibyte();
    if (kind < 48) return "\n";
    if (kind < 56) return "\r";
    if (kind < 62) return "\r\n";
    if (kind < 64) return std::string(1, "\t\b\x07"[below(3)]);
    if (kind < 68) return kEsc + any_character();
    if (kind < 82) {
      std::string csi = kEsc + "[";
      for (int n = below(4); n > 0; --n)
        csi += static_cast<char>(0x30 + below(0x10));
      for (int n = below(3) == 0 ? 1 + below(2) : 0; n > 0; --n)
        csi += static_cast<char>(0x20 + below(0x10));
      if (chance(80)) {
        csi += static_cast<char>(0x40 + below(0x3F));
      } else if (chance(50)) {
        csi += any_character();
      }
      return csi;
    }
    if (kind < 87) {
      std::string osc = kEsc + "]";
      for (int n = below(6); n > 0; --n)
        osc += chance(15) ? kEsc + "\\" : any_character();
      if (chance(70)) osc += "\x07";
      return osc;
    }
    if (kind < 91) return kResets[below(11)];
    if (kind < 96) return kNearResets[below(10)];
    return kEsc;
  }

  std::string stream(int tokens) {
    std::string s;
    for (int i = 0; i < tokens; ++i)
      s += token();
    return s;
  }

  // A cut point at a character boundary, at most `max` bytes on.
  std::size_t next_cut(const std::string& s, std::size_t from, int max) {
    std::size_t cut = std::min(s.size(), from + static_cast<std::size_t>(below(max + 1)));
    while (cut < s.size() && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80)
      ++cut;
    return cut;
  }

 private:
  std::mt19937 rng_;
};

void expect_same_state(const TerminalCanvas& fast, const ReferenceCanvas& reference) {
  ASSERT_EQ(fast.line_count(), reference.line_count());
  ASSERT_EQ(fast.pending(), reference.pending());
  ASSERT_EQ(fast.snapshot(), reference.snapshot());
}

// Feeds one stream in random pieces to both canvases, with mode flips, reports and snapshots
// between feeds, comparing everything observable after every step.
void compare_on_stream(StreamGenerator& gen, const std::string& stream, bool raw, int max_piece) {
  TerminalCanvas fast(raw);
  ReferenceCanvas reference(raw);
  std::size_t at = 0;
  while (at < stream.size()) {
    std::size_t cut = gen.next_cut(stream, at, max_piece);
    std::string piece = stream.substr(at, cut - at);
    at = cut;
    fast.feed(piece);
    reference.feed(piece);
    ASSERT_NO_FATAL_FAILURE(expect_same_state(fast, reference)) << "after piece ending at " << at;
    if (gen.chance(15)) {
      bool flip = !fast.raw();
      fast.set_raw(flip);
      reference.set_raw(flip);
    }
    if (gen.chance(30)) {
      ASSERT_EQ(fast.take_changes(), reference.take_changes()) << "at " << at;
    }
    if (gen.chance(5)) {
      ASSERT_EQ(fast.snapshot(), reference.snapshot());
      fast.mark_all_sent();
      reference.mark_all_sent();
    }
  }
  ASSERT_EQ(fast.take_changes(), reference.take_changes());
  ASSERT_EQ(fast.take_changes(), reference.take_changes());
}

TEST(TerminalCanvasTest, MatchesReferenceOnRandomStreams) {
  for (std::uint32_t seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StreamGenerator gen(seed);
    std::string stream = gen.stream(1 + gen.below(400));
    ASSERT_TRUE(is_valid_utf8(stream));
    ASSERT_NO_FATAL_FAILURE(compare_on_stream(gen, stream, gen.chance(50), 1 + gen.below(64)));
  }
}

TEST(TerminalCanvasTest, MatchesReferenceOnLongStreamsPastTheLineCap) {
  for (std::uint32_t seed = 1; seed <= 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    StreamGenerator gen(seed * 7919);
    std::string stream;
    // Mostly lines, with resets rare enough that the cap is reached in between.
    for (int i = 0; i < 3000; ++i) {
      std::string token = gen.token();
      if (token.find("\x1b[") != std::string::npos && gen.chance(90)) token = "\n";
      stream += token;
    }
    ASSERT_NO_FATAL_FAILURE(compare_on_stream(gen, stream, gen.chance(50), 256));
  }
}

TEST(TerminalCanvasTest, MatchesReferenceWhateverTheSplit) {
  // Streams with sequences of every kind, split in two at every character boundary.
  const std::vector<std::string> streams = {
      "ab" + kEsc + "[1;31mred" + kEsc + "[0m\r\nnext\rover\r\r\n" + kEsc + "]0;t\x07" + "x",
      "pre\n" + kEsc + "[2J" + kEsc + "[?1049h\xe4\xb8\xad\r" + kEsc + "7" + kEsc + "[1;1Hq\r\n",
      "10%\r20%\r" + kEsc + "[K30%\r\n" + kEsc + "]title" + kEsc + "\\x\x07\xf0\x9f\x98\x80" + kEsc,
  };
  for (const std::string& stream : streams) {
    for (bool raw : {false, true}) {
      for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        if (cut < stream.size() && (static_cast<unsigned char>(stream[cut]) & 0xC0) == 0x80) continue;
        SCOPED_TRACE("raw " + std::to_string(raw) + " cut " + std::to_string(cut));
        TerminalCanvas fast(raw);
        ReferenceCanvas reference(raw);
        for (const std::string& piece : {stream.substr(0, cut), stream.substr(cut)}) {
          fast.feed(piece);
          reference.feed(piece);
          ASSERT_NO_FATAL_FAILURE(expect_same_state(fast, reference));
        }
        ASSERT_EQ(fast.take_changes(), reference.take_changes());
      }
    }
  }
}

TEST(TerminalCanvasTest, ResetFoundAtEveryOffsetOfALongFeed) {
  // Reset sequences and look-alikes at every position of a feed long enough to be searched in
  // blocks, with a reset or a look-alike also near the end.
  const std::vector<std::string> sequences = {"\x1b[2J",   "\x1b[3J",   "\033c",   "\x1b[?1049h", "\x1b[?1049l",
                                              "\x1b[?47h", "\x1b[?47l", "\x1b[H",  "\x1b[1;1H",   "\x1b[;H",
                                              "\x1b[1H",   "\x1b[1;2H", "\x1b[2K", "\x1b[?1048h", "\x1b[12H",
                                              "\x1b[1;1m", "\x1b[K",    "\x1b[0J", "\x1b[?47",    "\0337"};
  const std::string filler = "line one\r\nsecond " + kEsc + "[1mbold" + kEsc + "[0m\rx\ny\r\n";
  for (const std::string& seq : sequences) {
    for (const std::string& tail : {std::string(), std::string("\x1b[H"), std::string("\x1b[1;1")}) {
      for (std::size_t at = 0; at <= filler.size(); ++at) {
        std::string text = filler.substr(0, at);
        text += seq;
        text += filler.substr(at);
        text += "end";
        text += tail;
        for (bool raw : {false, true}) {
          SCOPED_TRACE(::testing::Message()
                       << "seq " << seq.substr(1) << " at " << at << " tail " << tail.size() << " raw " << raw);
          TerminalCanvas fast(raw);
          ReferenceCanvas reference(raw);
          fast.feed("before\nmore");
          reference.feed("before\nmore");
          fast.feed(text);
          reference.feed(text);
          ASSERT_NO_FATAL_FAILURE(expect_same_state(fast, reference));
          ASSERT_EQ(fast.take_changes(), reference.take_changes());
        }
      }
    }
  }
}

// ---- The bound on the unfinished line ----

constexpr std::size_t kPiece = std::size_t{16} * 1024;
constexpr std::size_t kMiB = std::size_t{1024} * 1024;

// Feeds text in pieces of about 16 KiB that end on character boundaries, as the session does.
void feed_in_pieces(TerminalCanvas& canvas, const std::string& text) {
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t n = complete_utf8_prefix(std::string_view(text).substr(at, kPiece));
    if (n == 0) n = std::min(kPiece, text.size() - at);
    canvas.feed(std::string_view(text).substr(at, n));
    at += n;
  }
}

// The newest at most kMaxLineBytes bytes of text, starting at a character boundary.
std::string newest_part(const std::string& text) {
  if (text.size() <= TerminalCanvas::kMaxLineBytes) return text;
  std::size_t from = text.size() - TerminalCanvas::kMaxLineBytes;
  while ((static_cast<unsigned char>(text[from]) & 0xC0) == 0x80)
    ++from;
  return text.substr(from);
}

TEST(TerminalCanvasTest, UnfinishedLineIsBounded) {
  // A program that never writes a line feed used to grow the unfinished line, and the agent's
  // memory, without end; the line now keeps only its newest text.
  std::string progress;  // carriage-return updates with multi-byte characters at varying offsets
  for (int i = 0; progress.size() < kMiB; ++i) {
    progress += "\r\xe2\x96\x88 " + std::to_string(i) + (i % 3 == 0 ? "\xf0\x9f\x98\x80" : "\xc3\xa9");
  }
  std::string endless;  // one line, no CR
  while (endless.size() < kMiB)
    endless += "\xe4\xb8\xad.";

  struct Case {
    const char* name;
    bool raw;
    const std::string& text;
    std::string expected_pending;
  };
  const std::vector<Case> cases = {
      {"raw carriage-return updates", true, progress, newest_part(progress)},
      {"optimized endless line", false, endless, newest_part(endless)},
      {"raw endless line", true, endless, newest_part(endless)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool one_feed : {false, true}) {
      SCOPED_TRACE(one_feed ? "one feed" : "16 KiB pieces");
      TerminalCanvas canvas(c.raw);
      if (one_feed) {
        canvas.feed(c.text);
      } else {
        feed_in_pieces(canvas, c.text);
      }
      EXPECT_LE(canvas.pending().size(), TerminalCanvas::kMaxLineBytes);
      EXPECT_GT(canvas.pending().size(), TerminalCanvas::kMaxLineBytes - 4);
      EXPECT_EQ(canvas.pending(), c.expected_pending);
      EXPECT_TRUE(is_valid_utf8(canvas.pending()));
      // Memory held stays near the bound however large the feed was.
      EXPECT_LE(canvas.pending().capacity(), 4 * TerminalCanvas::kMaxLineBytes);
      auto changes = canvas.take_changes();
      ASSERT_TRUE(changes);
      EXPECT_EQ(changes->at(0), c.expected_pending);
    }
  }
}

TEST(TerminalCanvasTest, LongLineIsCutWhenItEnds) {
  // The line that a line feed finishes is the bounded unfinished line: its newest text, and in
  // Raw mode the carriage-return segments of that text; fed at once or in pieces, the same.
  std::string long_line(3 * TerminalCanvas::kMaxLineBytes, 'x');
  std::string segments;
  for (int i = 0; segments.size() < 2 * TerminalCanvas::kMaxLineBytes; ++i)
    segments += std::to_string(i) + "\r";
  ReferenceCanvas reference(true);
  reference.feed(newest_part(segments + "end") + "\n");
  ASSERT_EQ(reference.snapshot().back(), "end");

  for (bool one_feed : {false, true}) {
    SCOPED_TRACE(one_feed ? "one feed" : "16 KiB pieces");
    auto feed = [one_feed](TerminalCanvas& canvas, const std::string& text) {
      if (one_feed) {
        canvas.feed(text);
      } else {
        feed_in_pieces(canvas, text);
      }
    };
    TerminalCanvas optimized(false);
    feed(optimized, long_line + "\r\ntail");
    EXPECT_EQ(optimized.snapshot(), (Lines{newest_part(long_line), "tail"}));

    // The line ends in a feed of its own, after the unfinished line was cut back.
    TerminalCanvas raw(true);
    feed(raw, segments + "end");
    raw.feed("\n");
    EXPECT_EQ(raw.snapshot(), reference.snapshot());
    EXPECT_EQ(raw.line_count(), TerminalCanvas::kMaxLines);
  }
}

}  // namespace
}  // namespace corvel
