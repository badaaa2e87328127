// The core at work against a real WebSocket service on loopback: initialisation, the tick, the
// link, and real programs in real pseudo-terminals, all as the running agent drives them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "end_to_end_fixture.hpp"

namespace corvel::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

TEST_F(EndToEnd, FirstConnectionReceivesAuthTwiceQueuedOneFirst) {
  ASSERT_TRUE(service_.wait_until([](const auto& frames) { return frames.size() >= 2; }));
  auto frames = service_.frames();
  const std::string auth = R"({"machine_id":")" + machine_id_ + R"(","role":"assistant","type":"auth"})";
  EXPECT_EQ(frames[0].text, auth);
  EXPECT_EQ(frames[1].text, auth);
  EXPECT_EQ(frames[0].connection, 1);
  EXPECT_EQ(frames[1].connection, 1);
  EXPECT_TRUE(ui_->wait_until([](const auto& events) {
    for (const auto& event : events) {
      if (auto* status = std::get_if<events::WsStatus>(&event); status && status->status == "connected") return true;
    }
    return false;
  }));
  auto names = ui_->names();
  ASSERT_GE(names.size(), 4u);
  EXPECT_THAT(std::vector<std::string>(names.begin(), names.begin() + 4),
              ElementsAre("machine:id", "qr:code", "ws:status", "ws:status"));

  // A new connection after a drop gets the connection's own "auth" only.
  service_.drop_connection();
  ASSERT_TRUE(service_.wait_until([](const auto& all) { return all.size() >= 3; }, 30s));
  frames = service_.frames();
  EXPECT_EQ(frames[2].connection, 2);
  EXPECT_EQ(frames[2].text, auth);
}

TEST_F(EndToEnd, PhoneStartsViewsTypesAndStopsASession) {
  wait_connected();
  ASSERT_TRUE(service_.send({{"type", "start"}, {"dir_id", "e1"}, {"command", "sh"}, {"cols", 90}, {"rows", 20}}));
  auto [running_at, running] = expect_frame("pty_status");
  EXPECT_EQ(running["status"], "running");
  EXPECT_EQ(running["dir_id"], "e1");
  EXPECT_EQ(running["command"], "sh");

  ASSERT_TRUE(service_.send({{"type", "input"}, {"dir_id", "e1"}, {"data", "echo first-$((6*7))\r"}}));
  // Not viewed yet: nothing streams, but the canvas fills.
  ASSERT_TRUE(ui_->wait_until([](const auto& events) {
    for (const auto& event : events) {
      if (auto* out = std::get_if<events::PtyOutput>(&event); out && out->data.find("first-42") != std::string::npos)
        return true;
    }
    return false;
  }));
  // The tick has fed the output into the canvas.
  const auto fed_by = std::chrono::steady_clock::now() + 15s;
  while (with_core([](AppCore& core) { return screen_of(core, "e1"); }).find("first-42") == std::string::npos &&
         std::chrono::steady_clock::now() < fed_by) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_NE(with_core([](AppCore& core) { return screen_of(core, "e1"); }).find("first-42"), std::string::npos);

  std::size_t before_view = service_.frames().size();
  ASSERT_TRUE(service_.send({{"type", "view_start"}}));
  auto [status_at, status] = expect_frame("pty_status", before_view);
  EXPECT_EQ(status["status"], "running");
  auto full = expect_output_with("e1", "first-42", status_at);
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["canvas"], "full");
  const std::size_t full_lines = (*full)["lines"].size();

  // The next diff holds only rows from the snapshot's last (prompt) line on.
  std::size_t before_input = service_.frames().size();
  ASSERT_TRUE(service_.send({{"type", "input"}, {"data", "echo second-$((7*7))\r"}}));
  auto diff = expect_output_with("e1", "second-49", before_input);
  ASSERT_TRUE(diff);
  EXPECT_EQ((*diff)["canvas"], "diff");
  for (const auto& [index, text] : (*diff)["rows"].items()) {
    EXPECT_GE(std::stoul(index) + 1, full_lines) << index << " " << text;
  }

  // A stop that is not from the phone is ignored; the phone's stop ends it.
  ASSERT_TRUE(service_.send({{"type", "stop"}, {"dir_id", "e1"}, {"source_role", "web"}}));
  std::size_t before_stop = service_.frames().size();
  ASSERT_TRUE(service_.send({{"type", "stop"}, {"dir_id", "e1"}, {"source_role", "phone"}}));
  auto [stopped_at, stopped] = expect_frame("pty_status", before_stop);
  EXPECT_EQ(service_.frames()[stopped_at].text, R"({"dir_id":"e1","status":"stopped","type":"pty_status"})");
  EXPECT_TRUE(with_core([](AppCore& core) { return core.sessions().empty(); }));
}

// The phone's screen of one session, built from the frames it received as the phone builds it: a
// snapshot ("full") replaces the screen, a diff replaces the rows it names.
std::vector<std::string> phone_screen(const std::vector<ReceivedFrame>& frames, const std::string& dir_id) {
  std::vector<std::string> screen;
  for (const auto& frame : frames) {
    auto value = Json::parse(frame.text, nullptr, false);
    if (!value.is_object() || value.value("type", "") != "output" || value.value("dir_id", "") != dir_id) continue;
    if (value.value("canvas", "") == "full") {
      screen = value["lines"].get<std::vector<std::string>>();
    } else {
      for (const auto& [index, text] : value["rows"].items()) {
        const std::size_t row = std::stoul(index);
        if (row >= screen.size()) screen.resize(row + 1);
        screen[row] = text.get<std::string>();
      }
    }
  }
  return screen;
}

// A piece of a viewed screen lost with its connection used to stay lost: the next connection got
// only "auth", the canvas counted the lost rows as sent, and the phone kept those rows wrong.
TEST_F(EndToEnd, ANewConnectionRepairsAViewedScreenWhosePieceWasLost) {
  wait_connected();
  const auto program = env_.dir() / "rows.sh";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\necho ready\nread go\ni=0\nwhile [ $i -lt 120 ]; do i=$((i+1)); "
           "printf 'row-%03d-%0300d\\n' $i 0; sleep 0.01; done\necho printed-all\nread stay\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(service_.send(
      {{"type", "start"}, {"dir_id", "r1"}, {"command", program.string()}, {"cwd", env_.dir().string()}}));
  expect_frame("pty_status");
  ASSERT_TRUE(service_.send({{"type", "view_start"}}));
  ASSERT_TRUE(expect_output_with("r1", "ready"));

  // The service goes away inside the first screen message of the printing.
  service_.drop_inside_next_output();
  ASSERT_TRUE(service_.send({{"type", "input"}, {"dir_id", "r1"}, {"data", "go\r"}}));
  ASSERT_TRUE(service_.wait_until(
      [](const auto& frames) { return !frames.empty() && frames.back().connection == 2; }, 60s))
      << "no second connection";
  EXPECT_EQ(service_.dropped_inside_output(), 1);

  // Once the printing is over and its last diff is out, the phone's screen is the canvas.
  auto canvas = [&] { return with_core([](AppCore& core) { return core.sessions().at("r1").canvas.snapshot(); }); };
  std::vector<std::string> phone;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    const auto wanted = canvas();
    phone = phone_screen(service_.frames(), "r1");
    if (phone == wanted && !wanted.empty() && wanted.back().find("printed-all") != std::string::npos) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the phone's screen never became the canvas";
      for (std::size_t i = 0; i < std::max(phone.size(), wanted.size()); ++i) {
        const std::string got = i < phone.size() ? phone[i] : "<none>";
        const std::string want = i < wanted.size() ? wanted[i] : "<none>";
        if (got != want) ADD_FAILURE() << "row " << i << ": phone " << got.substr(0, 40) << ", canvas " << want.substr(0, 40);
      }
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(service_.connections(), 2);
}

TEST_F(EndToEnd, AuthOkProjectsModesAndDirs) {
  wait_connected();
  ui_->clear();
  ASSERT_TRUE(service_.send(
      {{"type", "auth_ok"},
       {"quick_commands", Json::array({Json{{"id", 1}, {"command", "ls -la"}}})},
       {"project_dirs",
        Json::array(
            {Json{{"id", "d1"}, {"name", "one"}, {"path", env_.dir()}, {"command", "cat"}, {"streaming_mode", 0}}})}}));
  auto [sync_at, sync] = expect_frame("sync_dirs");
  EXPECT_EQ(sync["dirs"][0]["id"], "d1");
  ASSERT_TRUE(ui_->wait_until([](const auto& events) { return events.size() >= 3; }));
  EXPECT_THAT(ui_->names(), ElementsAre("quick:commands", "projects:changed", "ws:authenticated"));

  ASSERT_TRUE(service_.send({{"type", "start"}, {"dir_id", "d1"}, {"command", "ignored"}}));
  expect_frame("pty_status", sync_at);
  EXPECT_TRUE(with_core([](AppCore& core) { return core.sessions().at("d1").canvas.raw(); }));

  ASSERT_TRUE(service_.send({{"type", "set_streaming_mode"}, {"dir_id", "d1"}, {"mode", 1}}));
  auto [mode_at, mode] = expect_frame("streaming_mode", sync_at);
  EXPECT_EQ(service_.frames()[mode_at].text, R"({"dir_id":"d1","mode":1,"type":"streaming_mode"})");
  EXPECT_FALSE(with_core([](AppCore& core) { return core.sessions().at("d1").canvas.raw(); }));

  ASSERT_TRUE(service_.send({{"type", "list_dirs"}}));
  auto [dirs_at, dirs] = expect_frame("dirs");
  EXPECT_EQ(dirs["dirs"][0]["streaming_mode"], 1);

  // The phone starts viewing: the project's mode first, then the running session's status.
  ASSERT_TRUE(service_.send({{"type", "view_start"}}));
  auto [view_mode_at, view_mode] = expect_frame("streaming_mode", dirs_at);
  auto [view_status_at, view_status] = expect_frame("pty_status", dirs_at);
  EXPECT_LT(view_mode_at, view_status_at);
  EXPECT_EQ(service_.frames()[view_status_at].text, write_message(Json{{"command", "cat"},
                                                                       {"cwd", env_.dir().string()},
                                                                       {"dir_id", "d1"},
                                                                       {"name", "one"},
                                                                       {"status", "running"},
                                                                       {"type", "pty_status"}}));
}

TEST_F(EndToEnd, WindowProjectOperationsReachTheService) {
  wait_connected();
  for (int i = 0; i < 10; ++i) {
    auto added =
        with_core([&](AppCore& core) { return core.add_project(make_project("p" + std::to_string(i), "cat")); });
    ASSERT_TRUE(added.ok());
  }
  auto refused = with_core([](AppCore& core) { return core.add_project(make_project("p10", "cat")); });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), "项目目录最多 10 个");
  // Each add sends the whole list; a list still waiting when the next one comes is replaced by it, so
  // the service may see fewer lists, but the last one it sees holds all ten.
  ASSERT_TRUE(service_.wait_until([](const auto& frames) {
    auto lists = frames_of_type(frames, "sync_dirs");
    return !lists.empty() && lists.back()["dirs"].size() == 10;
  }));

  ASSERT_TRUE(with_core([](AppCore& core) { return core.start_project("p3", 80, 24).ok(); }));
  auto [running_at, running] = expect_frame("pty_status");
  EXPECT_EQ(running["status"], "running");
  std::size_t before = running_at + 1;
  ASSERT_TRUE(with_core([](AppCore& core) { return core.delete_project("p3"); }));
  auto [stopped_at, stopped] = expect_frame("pty_status", before);
  EXPECT_EQ(stopped["status"], "stopped");
  auto [sync_at, sync] = expect_frame("sync_dirs", before);
  EXPECT_LT(stopped_at, sync_at);
  EXPECT_EQ(sync["dirs"].size(), 9u);
}

// The tick with its periods a day apart: it passes only when something rings it. The whole of a
// long stream of pieces, its last piece above all, must still reach the canvas without a period's
// help: no piece may wait in the session's queue for a pass that nobody asked for.
class EndToEndWithoutPeriods : public EndToEnd {
 protected:
  EndToEndWithoutPeriods() : EndToEnd(std::chrono::hours(24)) {}
};

TEST_F(EndToEndWithoutPeriods, EveryPieceOfAStreamReachesTheCanvas) {
  const auto program = env_.dir() / "stream.sh";
  {
    std::ofstream out(program);
    out << "#!/bin/sh\ni=0\nwhile [ $i -lt 20000 ]; do i=$((i+1)); echo \"line-$i\"; done\n"
           "echo streamed-all\nread stay\n";
  }
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  ASSERT_TRUE(with_core([&](AppCore& core) { return core.add_project(make_project("stream", program.string())); }).ok());
  ASSERT_TRUE(with_core([](AppCore& core) { return core.start_project("stream", 80, 24).ok(); }));
  const std::string id = with_core([](AppCore& core) { return core.sessions().begin()->first; });

  const auto deadline = std::chrono::steady_clock::now() + 60s;
  std::string screen;
  while ((screen = with_core([&](AppCore& core) { return screen_of(core, id); })).find("streamed-all") ==
             std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_THAT(screen, HasSubstr("line-20000\nstreamed-all"));
}

}  // namespace
}  // namespace corvel::testing
