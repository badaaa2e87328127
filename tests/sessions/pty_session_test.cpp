// Sessions end to end: real programs in real pseudo-terminals, through the spawn functions, the
// session and reader threads and the output pump.
#include "sessions/pty_session.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/paths.hpp"
#include "util/utf8.hpp"
#include "session_test_support.hpp"
#include "sessions/output_pump.hpp"
#include "sessions/session_threads.hpp"

namespace corvel {
namespace {

using namespace std::chrono_literals;
using testing::collect_until_closed;
using testing::collect_until_end;
using testing::collect_until_output;
using testing::kGuard;
using testing::SessionRecord;

[[maybe_unused]] const auto& kLogDir = testing::log_dir();

// One session with the receiving end of its events.
struct Spawned {
  PtyHandle handle;
  Receiver<PtyEvent> events;
};

Spawned shell_session(const std::string& command_line, std::uint16_t cols = 80, std::uint16_t rows = 24,
                      const std::optional<std::string>& cwd = std::nullopt) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  PtyHandle handle = spawn_shell_command(command_line, cwd, cols, rows, std::move(tx));
  return Spawned{std::move(handle), std::move(rx)};
}

// Drops the handle as the core does when it removes a session.
void drop(PtyHandle& handle) {
  handle = PtyHandle{};
}

TEST(PtySession, OutputThenExitCodeWithTheSessionEnvironment) {
  struct Case {
    const char* what;
    std::string command;
    std::string output;
    std::uint32_t code;
  };
  const std::vector<Case> cases = {
      {"output and code", "printf 'hello\\n'; exit 7", "hello\r\n", 7},
      {"colour variables", "printf '%s|%s|%s' \"$TERM\" \"$COLORTERM\" \"$FORCE_COLOR\"", "xterm-256color|truecolor|3",
       0},
      {"size given as cols, rows", "stty size", "30 100\r\n", 0},
      {"ended by a signal", "kill -9 $$", "", 128 + 9},
      {"a program that is not found by the shell", "corvel-no-such-program", "not found", 127},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto session = shell_session(c.command, 100, 30);
    SessionRecord record;
    collect_until_end(session.events, record);
    ASSERT_TRUE(record.ended);
    ASSERT_FALSE(record.events.empty());
    EXPECT_TRUE(std::holds_alternative<pty::Started>(record.events.front()));
    EXPECT_TRUE(std::holds_alternative<pty::Exit>(record.events.back()));  // after all output
    EXPECT_EQ(record.exit_code(), c.code);
    EXPECT_NE(record.output().find(c.output), std::string::npos) << record.output();
  }
  std::string log = testing::log_text();
  EXPECT_NE(log.find("[PTY-win] spawn OK (POSIX pty"), std::string::npos);
  EXPECT_NE(log.find("[PTY-win] exited code=7\n"), std::string::npos);
  EXPECT_NE(log.find("[PTY-win] read #1 bytes="), std::string::npos);
  EXPECT_NE(log.find("[PTY-win] reader EOF after "), std::string::npos);
  EXPECT_NE(log.find("[PTY-win] thread done\n"), std::string::npos);
}

TEST(PtySession, WorkingDirectoryGivenOrFallenBackFrom) {
  testing::TempDir dir;
  auto home = platform::user_profile_dir();
  ASSERT_TRUE(home.has_value());
  struct Case {
    const char* what;
    std::optional<std::string> cwd;
    std::string expected;
  };
  for (const Case& c :
       {Case{"existing", dir.path().string(), dir.path().string()}, Case{"empty text", std::string(), home->string()},
        Case{"missing", (dir.path() / "gone").string(), home->string()}}) {
    SCOPED_TRACE(c.what);
    auto session = shell_session("pwd", 80, 24, c.cwd);
    SessionRecord record;
    collect_until_end(session.events, record);
    EXPECT_NE(record.output().find(c.expected + "\r\n"), std::string::npos) << record.output();
  }
}

// A multi-byte character written one byte at a time must reach the window whole.
TEST(PtySession, CharacterWrittenBytewiseComesOutWhole) {
  auto session = shell_session("printf '\\344'; sleep 0.2; printf '\\270'; sleep 0.2; printf '\\255!'");
  SessionRecord record;
  collect_until_end(session.events, record);
  EXPECT_EQ(record.output(), "中!");
  std::size_t outputs = 0;
  for (const auto& event : record.events) {
    if (auto* out = std::get_if<pty::Output>(&event)) {
      ++outputs;
      EXPECT_TRUE(is_valid_utf8(out->text));
      if (out->text.find("中") != std::string::npos) {
        EXPECT_EQ(out->text.rfind("中", 0), 0u);
      }
    }
  }
  // Normally each byte is a read of its own, the first ones giving empty texts; a very busy machine
  // may join them, which changes nothing above.
  EXPECT_GE(outputs, 1u);
}

TEST(PtySession, InputIsTypedExactlyAsSent) {
  // Raw mode: the terminal passes every byte as it is; od shows what the program read.
  auto session = shell_session("stty raw -echo; echo ready; head -c 6 | od -An -tx1");
  SessionRecord record;
  ASSERT_TRUE(collect_until_output(session.events, record, "ready"));
  (void)session.handle.input_tx.post("a\r");
  (void)session.handle.input_tx.post(std::string("\x03z\n", 3));
  (void)session.handle.input_tx.post("é");  // two bytes: 6 in all
  collect_until_end(session.events, record);
  EXPECT_NE(record.output().find("61 0d 03 7a 0a c3"), std::string::npos) << record.output();
  EXPECT_EQ(record.exit_code(), 0u);
}

TEST(PtySession, InputSentBeforeTheChildStartsWaitsForIt) {
  auto session = shell_session("read line; echo \"got:$line\"");
  (void)session.handle.input_tx.post("early\r");
  SessionRecord record;
  collect_until_end(session.events, record);
  EXPECT_NE(record.output().find("got:early\r\n"), std::string::npos) << record.output();
}

TEST(PtySession, ResizeReachesTheChild) {
  auto session = shell_session("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done");
  SessionRecord record;
  ASSERT_TRUE(collect_until_output(session.events, record, "ready"));
  (void)session.handle.resize_tx.post(TerminalSize{120, 30});  // cols first
  EXPECT_TRUE(collect_until_output(session.events, record, "30 120\r\n")) << record.output();
  (void)session.handle.kill_tx.post(KillRequest{});
  drop(session.handle);
  EXPECT_TRUE(collect_until_closed(session.events, record));
}

// The stop path: "exit" typed, the child killed half a second later, no exit event, and the event
// channel closed once the handle is gone and the threads have ended.
TEST(PtySession, StopTypesExitThenKillsWithoutAnExitEvent) {
  // cat does not leave on "exit": it echoes it, and only the kill ends it.
  auto session = shell_session("echo pid=$$; exec cat");
  SessionRecord record;
  ASSERT_TRUE(collect_until_output(session.events, record, "\r\n"));
  long pid = testing::number_after(record.output(), "pid");
  ASSERT_GT(pid, 0);

  auto asked = std::chrono::steady_clock::now();
  (void)session.handle.kill_tx.post(KillRequest{});
  drop(session.handle);
  ASSERT_TRUE(collect_until_closed(session.events, record));
  auto took = std::chrono::steady_clock::now() - asked;

  EXPECT_GE(took, 450ms);  // the program had its half second
  EXPECT_FALSE(record.exit_code().has_value());
  EXPECT_FALSE(record.error().has_value());
  EXPECT_NE(record.output().find("exit\r\n"), std::string::npos) << record.output();
  EXPECT_FALSE(testing::process_alive(pid));
}

// A shell that leaves on "exit" ends within the grace time; still no exit event follows a stop.
TEST(PtySession, StoppedShellThatLeavesByItselfSendsNoExitEvent) {
  auto session = shell_session("echo ready; read line; echo \"bye:$line\"");
  SessionRecord record;
  ASSERT_TRUE(collect_until_output(session.events, record, "ready"));
  (void)session.handle.kill_tx.post(KillRequest{});
  ASSERT_TRUE(collect_until_output(session.events, record, "bye:exit"));
  std::this_thread::sleep_for(800ms);  // well past the point where the session thread went
  drop(session.handle);
  ASSERT_TRUE(collect_until_closed(session.events, record));
  EXPECT_FALSE(record.exit_code().has_value());
}

TEST(PtySession, ProgramThatCannotStartReportsSpawnError) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  PtyHandle handle = spawn_pty_session("corvel-no-such-program", {"--flag"}, std::nullopt, 80, 24, std::move(tx));
  SessionRecord record;
  collect_until_end(rx, record);
  ASSERT_TRUE(record.error().has_value());
  EXPECT_TRUE(record.error()->starts_with("spawn: ")) << *record.error();
  EXPECT_TRUE(record.error()->ends_with("No such file or directory")) << *record.error();
  EXPECT_EQ(record.count_started(), 0u);
  EXPECT_EQ(record.events.size(), 1u);
  // The handle stays usable; what is sent now is lost without a fault.
  (void)handle.input_tx.post("x");
  (void)handle.resize_tx.post(TerminalSize{10, 10});
  (void)handle.kill_tx.post(KillRequest{});
  EXPECT_NE(testing::log_text().find("[PTY-win] spawn error: exec `corvel-no-such-program --flag`"), std::string::npos);
}

TEST(PtySession, ProgramLookedUpAlongThePath) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  PtyHandle handle = spawn_pty_session("printf", {"%s-%s", "a b", "c"}, std::nullopt, 80, 24, std::move(tx));
  SessionRecord record;
  collect_until_end(rx, record);
  EXPECT_EQ(record.output(), "a b-c");
  EXPECT_EQ(record.exit_code(), 0u);
}

// The event channel stays open while the handle lives, even after both session threads ended.
TEST(PtySession, HandleKeepsTheEventChannelOpen) {
  auto session = shell_session("exit 0");
  SessionRecord record;
  collect_until_end(session.events, record);
  ASSERT_TRUE(record.ended);
  EXPECT_EQ(session.events.recv_timeout(300ms).status, RecvStatus::Timeout);
  drop(session.handle);
  EXPECT_EQ(session.events.recv_timeout(kGuard).status, RecvStatus::Disconnected);
}

// A child that exits while a background process keeps the terminal open: the exit is still
// reported, with the final output before it, and nothing waits for the background process.
TEST(PtySession, BackgroundChildHoldingTheTerminalDoesNotHoldTheSession) {
  auto session = shell_session("trap '' HUP; sleep 30 & echo bg=$!; echo final; exit 4");
  SessionRecord record;
  collect_until_end(session.events, record);
  EXPECT_EQ(record.exit_code(), 4u);
  EXPECT_NE(record.output().find("final\r\n"), std::string::npos) << record.output();
  drop(session.handle);
  EXPECT_TRUE(collect_until_closed(session.events, record));
  long background = testing::number_after(record.output(), "bg");
  EXPECT_TRUE(testing::process_alive(background));  // the session ended without waiting for it
  if (background > 0) ::kill(static_cast<pid_t>(background), SIGKILL);
}

// A descendant that keeps printing, never quiet for long, after the child exited: the exit still
// comes, a few seconds late at most, and the session's threads end.
TEST(PtySession, DescendantThatKeepsPrintingDoesNotHoldTheSession) {
  auto session = shell_session("trap '' HUP; (while :; do echo spam; sleep 0.05; done) & echo bg=$!; exit 3");
  SessionRecord record;
  collect_until_end(session.events, record);
  EXPECT_EQ(record.exit_code(), 3u);
  drop(session.handle);
  EXPECT_TRUE(collect_until_closed(session.events, record));
  long background = testing::number_after(record.output(), "bg");
  if (background > 0) ::kill(static_cast<pid_t>(background), SIGKILL);
}

// Dropping the handle without a stop request still ends a program that ignores SIGHUP.
TEST(PtySession, DroppedHandleEndsAProgramThatIgnoresHangUp) {
  auto session = shell_session("trap '' HUP; echo pid=$$; while :; do sleep 0.1; done");
  SessionRecord record;
  ASSERT_TRUE(collect_until_output(session.events, record, "\r\n"));
  long pid = testing::number_after(record.output(), "pid");
  drop(session.handle);
  EXPECT_TRUE(collect_until_closed(session.events, record));
  EXPECT_FALSE(record.exit_code().has_value());
  EXPECT_FALSE(testing::process_alive(pid));
}

// Reader loop over a scripted source: the failure paths that a real terminal does not show on demand.
class ScriptedOutput {
 public:
  struct Step {
    std::string bytes;
    bool fail = false;
  };
  explicit ScriptedOutput(std::vector<Step> steps) : steps_(std::move(steps)) {}
  Result<std::size_t> operator()(char* buffer, std::size_t size) {
    if (next_ >= steps_.size()) return std::size_t{0};
    const Step& step = steps_[next_++];
    if (step.fail) return Error{"Input/output trouble"};
    EXPECT_LE(step.bytes.size(), size);
    std::memcpy(buffer, step.bytes.data(), step.bytes.size());
    return step.bytes.size();
  }
  std::size_t reads() const { return next_; }

 private:
  std::vector<Step> steps_;
  std::size_t next_ = 0;
};

std::vector<std::string> texts_of(Receiver<PtyEvent>& rx) {
  std::vector<std::string> texts;
  while (auto got = rx.try_recv())
    texts.push_back(std::get<pty::Output>(*got.value).text);
  return texts;
}

TEST(ReaderLoop, EndOfOutputFlushesTheCarry) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  ScriptedOutput source({{"ab\xE4"}, {"\xB8"}});
  read_output_loop(std::ref(source), tx);
  EXPECT_EQ(texts_of(rx), (std::vector<std::string>{"ab", "", "\xEF\xBF\xBD"}));
}

TEST(ReaderLoop, OnlyTheFirstThreeReadsAreLogged) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  ScriptedOutput source(
      {{std::string(11, 'a')}, {std::string(12, 'b')}, {std::string(13, 'c')}, {std::string(14, 'd')}});
  read_output_loop(std::ref(source), tx);
  EXPECT_EQ(texts_of(rx).size(), 4u);
  std::string log = testing::log_text();
  EXPECT_NE(log.find("[PTY-win] read #3 bytes=13\n"), std::string::npos);
  EXPECT_EQ(log.find("[PTY-win] read #4 "), std::string::npos);
  EXPECT_NE(log.find("[PTY-win] reader EOF after 4 reads\n"), std::string::npos);
}

TEST(ReaderLoop, ReadErrorEndsWithoutAnEvent) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  ScriptedOutput source({{"one"}, {"\xE4"}, {"", true}, {"never"}});
  read_output_loop(std::ref(source), tx);
  EXPECT_EQ(texts_of(rx), (std::vector<std::string>{"one", ""}));
  EXPECT_NE(testing::log_text().find("[PTY-win] reader error: Input/output trouble\n"), std::string::npos);
}

TEST(ReaderLoop, GoneReceiverEndsTheReader) {
  auto [tx, rx] = unbounded_channel<PtyEvent>();
  rx.close();
  ScriptedOutput source({{"one"}, {"two"}});
  read_output_loop(std::ref(source), tx);
  EXPECT_EQ(source.reads(), 1u);  // it stopped after the first read
  EXPECT_NE(testing::log_text().find("[PTY-win] reader channel send failed\n"), std::string::npos);
}

// Session output through the pump to the core's channel: the serial tells the sessions apart, so
// the late output of a stopped session is never taken for that of its successor under the same id.
TEST(PtySessionWithPump, LateOutputOfAStoppedSessionCarriesItsOwnSerial) {
  auto [ui_tx_made, ui_rx] = make_ui_event_channel();
  auto [out_tx_made, out_rx] = unbounded_channel<SessionOutput>();
  auto [exit_tx_made, exit_rx] = unbounded_channel<SessionExit>();
  EventSender ui_tx = std::move(ui_tx_made);
  Sender<SessionOutput> out_tx = std::move(out_tx_made);
  Sender<SessionExit> exit_tx = std::move(exit_tx_made);
  ProjectDir project;
  project.id = "same";
  project.name = "p";

  std::vector<WorkerThread> pumps;
  auto start = [&](const std::string& command, SessionSerial serial) {
    auto [tx, rx] = unbounded_channel<PtyEvent>();
    PtyHandle handle = spawn_shell_command(command, std::nullopt, 80, 24, std::move(tx));
    pumps.push_back(start_output_pump(std::move(rx), ui_tx, out_tx, exit_tx, "same", serial, project));
    return handle;
  };
  // The first session keeps printing after its stop request (trap for the typed "exit").
  PtyHandle first = start("stty -echo; echo first-ready; while :; do echo first-late; sleep 0.05; done", 1);
  std::string first_text;
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (first_text.find("first-ready") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    if (auto got = out_rx.recv_timeout(50ms)) first_text += got.value->text;
  }
  (void)first.kill_tx.post(KillRequest{});
  drop(first);
  PtyHandle second = start("echo second; exit 2", 2);

  std::string second_text;
  bool first_late_after_stop = false;
  bool second_ended = false;
  deadline = std::chrono::steady_clock::now() + kGuard;
  while (!second_ended && std::chrono::steady_clock::now() < deadline) {
    if (auto got = out_rx.recv_timeout(50ms)) {
      if (got.value->serial == 2) second_text += got.value->text;
      if (got.value->serial == 1) first_late_after_stop = true;
      EXPECT_TRUE(got.value->serial == 2 || got.value->text.find("second") == std::string::npos);
    }
    while (auto exit = exit_rx.try_recv()) {
      EXPECT_EQ(exit.value->serial, 2u);  // the stopped session sends no exit notice
      second_ended = true;
    }
  }
  EXPECT_TRUE(second_ended);
  EXPECT_NE(second_text.find("second\r\n"), std::string::npos) << second_text;
  EXPECT_EQ(second_text.find("first-late"), std::string::npos) << second_text;
  (void)first_late_after_stop;  // timing decides whether any came; the serial is what matters
  drop(second);

  // Every output reached the window too, each tagged with the id.
  std::size_t window_outputs = 0;
  while (auto got = ui_rx.try_recv()) {
    if (auto* out = std::get_if<events::PtyOutput>(&*got.value)) {
      EXPECT_EQ(out->dir_id, "same");
      ++window_outputs;
    }
  }
  EXPECT_GT(window_outputs, 0u);
}

}  // namespace
}  // namespace corvel
