// The output pump: session events to the window and to the core, tagged with the session serial.
#include "sessions/output_pump.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "session_test_support.hpp"

namespace corvel {
namespace {

using testing::kGuard;

[[maybe_unused]] const auto& kLogDir = testing::log_dir();

ProjectDir sample_project() {
  ProjectDir project;
  project.id = "p1";
  project.name = "demo";
  project.path = "/tmp";
  project.command = "sh";
  project.streaming_mode = 1;
  return project;
}

// A pump on its own thread with every channel it talks to.
class PumpFixture : public ::testing::Test {
 protected:
  void start(SessionSerial serial = 7) {
    auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
    auto [ui_tx, ui_rx] = make_ui_event_channel();
    auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
    auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
    events_ = std::move(events_tx);
    ui_rx_ = std::move(ui_rx);
    output_rx_ = std::move(out_rx);
    exit_rx_ = std::move(exit_rx);
    thread_ = std::thread(pty_output_pump_thread, std::move(events_rx), std::move(ui_tx), std::move(out_tx),
                          std::move(exit_tx), "p1", serial, sample_project());
  }
  void TearDown() override {
    events_.reset();
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the pump to end (the channels close behind it).
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  std::vector<AppEvent> ui_events() {
    std::vector<AppEvent> all;
    while (auto got = ui_rx_.try_recv())
      all.push_back(std::move(*got.value));
    return all;
  }

  Sender<PtyEvent> events_;
  EventReceiver ui_rx_;
  Receiver<SessionOutput> output_rx_;
  Receiver<SessionExit> exit_rx_;
  std::thread thread_;
};

TEST_F(PumpFixture, OutputGoesToTheWindowAndToTheCoreUnchangedAndInOrder) {
  start(7);
  (void)events_.post(pty::Started{});
  for (const char* text : {"one", "", "三", "four"})
    (void)events_.post(pty::Output{text});
  (void)events_.post(pty::Exit{3});
  join();

  auto ui = ui_events();
  ASSERT_EQ(ui.size(), 6u);
  ASSERT_TRUE(std::holds_alternative<events::PtyRunning>(ui[0]));
  EXPECT_EQ(std::get<events::PtyRunning>(ui[0]).project, sample_project());
  std::vector<std::string> texts;
  for (std::size_t i = 1; i <= 4; ++i) {
    ASSERT_TRUE(std::holds_alternative<events::PtyOutput>(ui[i]));
    EXPECT_EQ(std::get<events::PtyOutput>(ui[i]).dir_id, "p1");
    texts.push_back(std::get<events::PtyOutput>(ui[i]).data);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"one", "", "三", "four"}));
  ASSERT_TRUE(std::holds_alternative<events::PtyExit>(ui[5]));
  EXPECT_EQ(std::get<events::PtyExit>(ui[5]).dir_id, "p1");

  std::vector<std::string> core_texts;
  while (auto got = output_rx_.try_recv()) {
    EXPECT_EQ(got.value->dir_id, "p1");
    EXPECT_EQ(got.value->serial, 7u);
    core_texts.push_back(got.value->text);
  }
  EXPECT_EQ(core_texts, texts);
  auto exit = exit_rx_.try_recv();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit.value->dir_id, "p1");
  EXPECT_EQ(exit.value->serial, 7u);

  // Only the first three outputs are logged, and the exit line counts outputs, not the code.
  std::string log = testing::log_text();
  EXPECT_NE(log.find("[pty] output #3 len=3\n"), std::string::npos);
  EXPECT_EQ(log.find("[pty] output #4 "), std::string::npos);
  EXPECT_NE(log.find("[pty] exit after 4 outputs\n"), std::string::npos);
}

TEST_F(PumpFixture, ErrorEndsTheSessionLikeAnExitAndGoesToStandardError) {
  start(9);
  ::testing::internal::CaptureStderr();
  (void)events_.post(pty::Error{"spawn: nope"});
  (void)events_.post(pty::Output{"after the end"});
  join();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[PTY] error: spawn: nope\n");

  auto ui = ui_events();
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_EQ(std::get<events::PtyExit>(ui[0]).dir_id, "p1");
  auto exit = exit_rx_.try_recv();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit.value->serial, 9u);
  EXPECT_FALSE(output_rx_.try_recv().ok());
}

TEST_F(PumpFixture, ClosedChannelEndsThePumpSilently) {
  start();
  (void)events_.post(pty::Output{"x"});
  events_.reset();
  join();
  auto ui = ui_events();
  ASSERT_EQ(ui.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<events::PtyOutput>(ui[0]));
  EXPECT_EQ(exit_rx_.try_recv().status, RecvStatus::Disconnected);
}

// A window that no longer listens must not keep output from the core.
TEST_F(PumpFixture, OutputStillReachesTheCoreWithoutAWindow) {
  start();
  ui_rx_.close();
  (void)events_.post(pty::Output{"kept"});
  (void)events_.post(pty::Exit{0});
  join();
  auto got = output_rx_.try_recv();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got.value->text, "kept");
  EXPECT_TRUE(exit_rx_.try_recv().ok());
}

// The pump waits while the window's channel is full and loses nothing once it is emptied.
TEST_F(PumpFixture, FullWindowChannelHoldsThePumpBack) {
  start();
  const int total = static_cast<int>(kUiEventCapacity) + 50;
  for (int i = 0; i < total; ++i)
    (void)events_.post(pty::Output{std::to_string(i)});
  (void)events_.post(pty::Exit{0});
  int seen = 0;
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = ui_rx_.recv_timeout(std::chrono::milliseconds(50));
    if (!got.ok()) continue;
    if (std::holds_alternative<events::PtyExit>(*got.value)) break;
    ASSERT_EQ(std::get<events::PtyOutput>(*got.value).data, std::to_string(seen));
    ++seen;
  }
  EXPECT_EQ(seen, total);
  join();
}

TEST(OutputPumpStart, PumpOnItsOwnThreadForwardsAndEnds) {
  auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
  auto [ui_tx, ui_rx] = make_ui_event_channel();
  auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
  auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
  WorkerThread pump = start_output_pump(std::move(events_rx), std::move(ui_tx), std::move(out_tx), std::move(exit_tx), "", 1,
                    sample_project());
  (void)events_tx.post(pty::Output{"x"});
  (void)events_tx.post(pty::Exit{1});
  auto exit = exit_rx.recv_timeout(kGuard);
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit.value->dir_id, "");
  auto out = out_rx.recv_timeout(kGuard);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value->text, "x");
}

}  // namespace
}  // namespace corvel
