#include "core/messages.hpp"

#include <gtest/gtest.h>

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

}  // namespace
