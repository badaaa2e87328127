// The output pump: session events to the window and to the core, tagged with the session serial.
#include "sessions/output_pump.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stop_token>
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
    events_ = std::move(events_tx);
    start(serial, std::move(events_rx));
  }
  // A pump on events queued beforehand: whatever waits when it starts.
  void start(SessionSerial serial, Receiver<PtyEvent> events_rx) {
    auto [ui_tx, ui_rx] = make_ui_event_channel();
    auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
    auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
    ui_rx_ = std::move(ui_rx);
    output_rx_ = std::move(out_rx);
    exit_rx_ = std::move(exit_rx);
    thread_ = start_output_pump(std::move(events_rx), std::move(ui_tx), std::move(out_tx), std::move(exit_tx), "p1",
                                serial, sample_project());
    ASSERT_TRUE(thread_.joinable());
  }
  // Closes the pump's events and waits for it to end by itself (no stop request).
  void TearDown() override {
    events_.reset();
    thread_.join();
  }
  // Waits for the pump to end (the channels close behind it).
  void join() { thread_.join(); }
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
  WorkerThread thread_;
};

// Every piece reaches the window and the core once, in order. Pieces that wait when the pump
// comes to them travel on joined (the texts below are all queued before the pump starts), but never
// across another event: the exit comes after all of them, the running event before.
TEST_F(PumpFixture, OutputGoesToTheWindowAndToTheCoreUnchangedAndInOrder) {
  auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
  (void)events_tx.post(pty::Output{"before "});
  (void)events_tx.post(pty::Started{});
  for (const char* text : {"one", "", "三", "four"})
    (void)events_tx.post(pty::Output{text});
  (void)events_tx.post(pty::Exit{3});
  start(7, std::move(events_rx));
  join();

  auto ui = ui_events();
  ASSERT_EQ(ui.size(), 4u);
  ASSERT_TRUE(std::holds_alternative<events::PtyOutput>(ui[0]));
  EXPECT_EQ(std::get<events::PtyOutput>(ui[0]).data, "before ");
  ASSERT_TRUE(std::holds_alternative<events::PtyRunning>(ui[1]));
  EXPECT_EQ(std::get<events::PtyRunning>(ui[1]).project, sample_project());
  ASSERT_TRUE(std::holds_alternative<events::PtyOutput>(ui[2]));
  EXPECT_EQ(std::get<events::PtyOutput>(ui[2]).dir_id, "p1");
  EXPECT_EQ(std::get<events::PtyOutput>(ui[2]).data, "one三four");
  ASSERT_TRUE(std::holds_alternative<events::PtyExit>(ui[3]));
  EXPECT_EQ(std::get<events::PtyExit>(ui[3]).dir_id, "p1");

  std::vector<std::string> core_texts;
  while (auto got = output_rx_.try_recv()) {
    EXPECT_EQ(got.value->dir_id, "p1");
    EXPECT_EQ(got.value->serial, 7u);
    core_texts.push_back(got.value->text);
  }
  EXPECT_EQ(core_texts, (std::vector<std::string>{"before ", "one三four"}));
  auto exit = exit_rx_.try_recv();
  ASSERT_TRUE(exit.ok());
  EXPECT_EQ(exit.value->dir_id, "p1");
  EXPECT_EQ(exit.value->serial, 7u);

  // Only the first three pieces are logged, and the exit line counts pieces, not the code.
  std::string log = testing::log_text();
  EXPECT_NE(log.find("[pty] output #3 len=0\n"), std::string::npos);
  EXPECT_EQ(log.find("[pty] output #4 "), std::string::npos);
  EXPECT_NE(log.find("[pty] exit after 5 outputs\n"), std::string::npos);
}

// A flood's pieces are joined up to the limit, and no further: nothing is held back to grow.
TEST_F(PumpFixture, WaitingOutputJoinsUpToItsLimit) {
  auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
  const std::string piece(kJoinedOutputLimit / 4, 'x');
  for (int i = 0; i < 6; ++i)
    (void)events_tx.post(pty::Output{piece});
  (void)events_tx.post(pty::Exit{0});
  start(1, std::move(events_rx));
  join();
  std::vector<std::size_t> sizes;
  while (auto got = output_rx_.try_recv())
    sizes.push_back(got.value->text.size());
  EXPECT_EQ(sizes, (std::vector<std::size_t>{kJoinedOutputLimit, kJoinedOutputLimit / 2}));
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
  std::string sent;
  for (int i = 0; i < total; ++i) {
    sent += std::to_string(i) + ",";
    (void)events_.post(pty::Output{std::to_string(i) + ","});
  }
  (void)events_.post(pty::Exit{0});
  std::string seen;
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = ui_rx_.recv_timeout(std::chrono::milliseconds(50));
    if (!got.ok()) continue;
    if (std::holds_alternative<events::PtyExit>(*got.value)) break;
    seen += std::get<events::PtyOutput>(*got.value).data;
  }
  EXPECT_EQ(seen, sent) << "the pump waits for room: nothing is dropped, nothing reordered";
  join();
}

// A window that takes nothing used to hold the session's output back from the core too, and with
// it the phone's screen: the core gets each piece first, whatever the window does with it, and the
// core is woken for it.
TEST(OutputPumpStart, TheCoreGetsOutputWhileTheWindowTakesNothing) {
  auto [events_tx, events_rx] = unbounded_channel<PtyEvent>();
  auto [out_tx, out_rx] = unbounded_channel<SessionOutput>();
  auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
  std::atomic<int> window_waits{0};
  // The window's lane of this session: never any room, until the pump is asked to stop.
  SessionEvents stuck_window([&](AppEvent&&, const std::stop_token& stop) {
    ++window_waits;
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait(lock, stop, [] { return false; });
    return false;
  });
  auto wake = std::make_shared<WakeSignal>();
  WorkerThread pump = start_output_pump(std::move(events_rx), std::move(stuck_window), std::move(out_tx),
                                        std::move(exit_tx), "p1", 1, sample_project(), wake);
  (void)events_tx.post(pty::Output{"first"});
  auto out = out_rx.recv_timeout(kGuard);
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out.value->text, "first");
  EXPECT_TRUE(wake->wait_until(std::chrono::steady_clock::now() + kGuard, std::stop_token()))
      << "the core was not woken";
  // The window gets the piece after the core, and waits for room.
  const auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (window_waits.load() == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  EXPECT_EQ(window_waits.load(), 1);
  pump.request_stop();  // ends the wait for the window's room
  pump = WorkerThread();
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
