// A screen larger than the link may hold used to end a healthy connection: a diff that came while
// the one before it was still being written, or a snapshot larger than the bound on its own, left
// the link nothing it could drop, so it declared the connection dead; the next snapshot was as
// large, so every new connection ended the same way until the link gave up. The real core against
// a loopback service that reads slowly, with a viewed session that shows lines of 64 KiB.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "end_to_end_fixture.hpp"

namespace corvel::testing {
namespace {

void write_lines(const std::filesystem::path& path, std::size_t count, std::size_t length, char c) {
  std::ofstream out(path, std::ios::binary);
  const std::string line = std::string(length, c) + "\n";
  for (std::size_t i = 0; i < count; ++i)
    out << line;
}

// Waits for a screen message of `dir_id` at or after `from` whose text holds `needle`; its index.
std::optional<std::size_t> wait_screen_with(const TestService& service, const std::string& dir_id,
                                            const std::string& needle, std::size_t from,
                                            std::chrono::milliseconds timeout, bool full_only = false) {
  std::optional<std::size_t> found;
  std::size_t next = from;
  const std::string id_key = R"("dir_id":")" + dir_id + '"';
  service.wait_until(
      [&](const std::vector<ReceivedFrame>& frames) {
        for (; next < frames.size(); ++next) {
          const std::string& text = frames[next].text;
          const bool screen = text.rfind(full_only ? R"({"canvas":"full")" : R"({"canvas":)", 0) == 0;
          if (screen && text.find(id_key) != std::string::npos && text.find(needle) != std::string::npos) {
            found = next;
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

TEST_F(EndToEnd, WideScreensKeepTheConnectionAndTheSessionStaysInView) {
  wait_connected();
  // Lines of 100 KiB (the canvas keeps 64 KiB of each: a diff of about 12.6 MiB), then lines of
  // 64 KiB of quotes, which JSON writes as twice that: a snapshot of about 25 MiB.
  write_lines(env_.dir() / "wide.txt", 201, 100 * 1024, 'w');
  write_lines(env_.dir() / "quotes.txt", 201, 64 * 1024, '"');
  service_.set_read_rate(6'000'000);

  ASSERT_TRUE(service_.send({{"type", "start"}, {"dir_id", "w1"}, {"command", "sh"}, {"cwd", env_.dir().string()}}));
  expect_frame("pty_status");
  ASSERT_TRUE(service_.send({{"type", "view_start"}}));
  ASSERT_TRUE(service_.send(
      {{"type", "input"}, {"dir_id", "w1"}, {"data", "cat wide.txt wide.txt wide.txt quotes.txt; echo printed-$((6*7))\r"}}));
  const auto printed_by = std::chrono::steady_clock::now() + 300s;
  while (with_core([](AppCore& core) { return screen_of(core, "w1"); }).find("printed-42") == std::string::npos) {
    ASSERT_LT(std::chrono::steady_clock::now(), printed_by) << "the session never finished printing";
    std::this_thread::sleep_for(100ms);
  }
  ui_->clear();  // the page's copy of the output is not under test

  // A marker typed afterwards comes back to the phone on the same connection.
  const std::size_t before_marker = service_.frames().size();
  ASSERT_TRUE(service_.send({{"type", "input"}, {"dir_id", "w1"}, {"data", "echo marker-$((6*7))\r"}}));
  auto marker = wait_screen_with(service_, "w1", "marker-42", before_marker, 300s);
  ASSERT_TRUE(marker) << "the marker never came back";

  // A fresh view shows it in the session's whole screen.
  const std::size_t before_view = service_.frames().size();
  ASSERT_TRUE(service_.send({{"type", "view_start"}}));
  auto viewed = wait_screen_with(service_, "w1", "marker-42", before_view, 300s, true);
  ASSERT_TRUE(viewed) << "no snapshot with the marker after view_start";
  auto frames = service_.frames();
  const Json snapshot = Json::parse(frames[*viewed].text);
  EXPECT_LE(frames[*viewed].text.size(), kOutgoingLimitBytes);
  const auto lines = snapshot["lines"].get<std::vector<std::string>>();
  EXPECT_NE(std::find(lines.begin(), lines.end(), "marker-42"), lines.end()) << "the marker's line is not whole";

  EXPECT_EQ(service_.connections(), 1) << "a screen ended the connection";
  for (const auto& frame : frames)
    EXPECT_EQ(frame.connection, 1);
}

}  // namespace
}  // namespace corvel::testing
