#include "core/messages.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using corvel::ProjectDir;
using corvel::write_message;

TEST(ServiceMessages, WireTextOfEachMessage) {
  const ProjectDir with_id{"d1", "网站", "/srv/site", "npm", "run dev", 1};
  const ProjectDir without_id{std::nullopt, "n", "/p", "sh", std::nullopt, 0};
  struct Case {
    const char* why;
    corvel::Json message;
    const char* wire;
  };
  const Case cases[] = {
      {"auth", corvel::auth_message("0123abcd"), R"({"machine_id":"0123abcd","role":"assistant","type":"auth"})"},
      {"dirs", corvel::dirs_message({with_id, without_id}),
       R"({"dirs":[{"command":"npm","id":"d1","name":"网站","path":"/srv/site","streaming_mode":1},)"
       R"({"command":"sh","id":null,"name":"n","path":"/p","streaming_mode":0}],"type":"dirs"})"},
      {"sync_dirs of nothing", corvel::sync_dirs_message({}), R"({"dirs":[],"type":"sync_dirs"})"},
      {"diff rows sort as text", corvel::output_diff_message("d1", {{9, "nine"}, {10, "ten"}, {11, "十一"}}),
       R"({"canvas":"diff","dir_id":"d1","rows":{"10":"ten","11":"十一","9":"nine"},"type":"output"})"},
      {"full snapshot", corvel::output_full_message("d1", {"a", "\x1b[0m\"q\""}),
       R"({"canvas":"full","dir_id":"d1","lines":["a","\u001b[0m\"q\""],"type":"output"})"},
      {"running, command without its args", corvel::pty_status_running_message(with_id),
       R"({"command":"npm","cwd":"/srv/site","dir_id":"d1","name":"网站","status":"running","type":"pty_status"})"},
      {"running without id", corvel::pty_status_running_message(without_id),
       R"({"command":"sh","cwd":"/p","dir_id":"","name":"n","status":"running","type":"pty_status"})"},
      {"stopped has exactly three keys", corvel::pty_status_stopped_message("d1"),
       R"({"dir_id":"d1","status":"stopped","type":"pty_status"})"},
      {"resize", corvel::resize_message(120, 40), R"({"cols":120,"rows":40,"type":"resize"})"},
      {"streaming_mode as stored", corvel::streaming_mode_message("d1", 2),
       R"({"dir_id":"d1","mode":2,"type":"streaming_mode"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(write_message(c.message), c.wire);
  }
}

// A snapshot larger than the link's bound used to go out whole and end the connection; it is cut to
// fit instead, its longest lines shortened to one length, every shorter line kept as it is.
TEST(ServiceMessages, ASnapshotIsCutToFitItsLongestLinesShortened) {
  const std::string quotes(4 * 1024, '"');
  const std::string wide(30000, 'w');
  struct Case {
    const char* why;
    std::vector<std::string> lines;
    std::size_t max_bytes;
  };
  const Case cases[] = {
      {"fits: unchanged", {"a", quotes, "marker"}, 1 << 20},
      {"201 lines of quotes, twice as long when written", [&] {
         std::vector<std::string> lines(200, quotes);
         lines.push_back("marker-42");
         return lines;
       }(), std::size_t{1} << 20},
      {"wide lines of three-byte characters and control bytes",
       {std::string(5000, 'x'), [] {
          std::string line;
          for (int i = 0; i < 4000; ++i)
            line += i % 3 ? "十" : "\x01";
          return line;
        }(), wide, "short"},
       20000},
      {"invalid UTF-8 takes more when written", {std::string(9000, '\xff'), "short"}, 4000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const corvel::Json whole = corvel::output_full_message("d1", c.lines);
    const corvel::Json cut = corvel::output_full_message_within("d1", c.lines, c.max_bytes);
    const std::string text = write_message(cut);
    EXPECT_LE(text.size(), c.max_bytes);
    if (write_message(whole).size() <= c.max_bytes) {
      EXPECT_EQ(cut, whole);
      continue;
    }
    const auto got = cut["lines"].get<std::vector<std::string>>();
    ASSERT_EQ(got.size(), c.lines.size());
    EXPECT_EQ(cut["canvas"], "full");
    EXPECT_EQ(cut["dir_id"], "d1");
    std::size_t longest_kept = 0;
    for (std::size_t i = 0; i < got.size(); ++i) {
      SCOPED_TRACE(i);
      if (got[i] == c.lines[i]) continue;
      // A start of the line, cut before a character (never inside one), not cut to nothing.
      ASSERT_LT(got[i].size(), c.lines[i].size());
      EXPECT_EQ(c.lines[i].compare(0, got[i].size(), got[i]), 0);
      EXPECT_NE(static_cast<unsigned char>(c.lines[i][got[i].size()]) & 0xC0, 0x80);
      EXPECT_GT(got[i].size(), 0u);
      longest_kept = std::max(longest_kept, write_message(corvel::Json(got[i])).size());
    }
    EXPECT_GT(longest_kept, 0u) << "nothing was shortened";
    // The short lines are whole: only the longest ones paid for the fit.
    EXPECT_EQ(got.back(), c.lines.back());
    // Not cut by more than it needed: the room left is less than one more byte per shortened line.
    EXPECT_GT(text.size() + 8 * c.lines.size(), c.max_bytes);
  }
}

}  // namespace
