// The pseudo-terminal layer on its own: real programs on real terminals.
#include "platform/pty.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <vector>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/paths.hpp"
#include "session_test_support.hpp"

namespace corvel::platform {
namespace {

using namespace std::chrono_literals;
using corvel::testing::kGuard;
using corvel::testing::TempDir;

// Reads until the end of the output (or the guard) and returns everything.
std::string read_all(PtyReader& reader) {
  std::string all;
  char buffer[4096];
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got || *got == 0) break;
    all.append(buffer, *got);
  }
  return all;
}

struct Running {
  PtyMaster master;
  PtyChild child;
  PtyReader reader;
};

Running run(const PtyCommand& command, TerminalSize size = {80, 24}) {
  auto pair = open_pty(size);
  EXPECT_TRUE(pair.ok()) << (pair.ok() ? "" : pair.error());
  auto child = pair->slave.spawn(command);
  EXPECT_TRUE(child.ok()) << (child.ok() ? "" : child.error());
  auto reader = pair->master.clone_reader();
  EXPECT_TRUE(reader.ok());
  return Running{std::move(pair->master), std::move(*child), std::move(*reader)};
}

// Reads into `out` until it holds `needle`; false at the end of the output or after the guard.
bool read_until(PtyReader& reader, std::string& out, const std::string& needle) {
  char buffer[256];
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (out.find(needle) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto got = reader.read(buffer, sizeof buffer);
    if (!got.ok() || *got == 0) return false;
    out.append(buffer, *got);
  }
  return out.find(needle) != std::string::npos;
}

PtyCommand shell(const std::string& script) {
  PtyCommand command("sh");
  command.arg("-c");
  command.arg(script);
  return command;
}

TEST(Pty, ProgramSeesItsTerminalSizeEnvironmentAndDirectory) {
  TempDir dir;
  PtyCommand command = shell("stty size; printf '%s|%s|' \"$TERM\" \"$CORVEL_TEST_VAR\"; pwd; tty");
  command.set_cwd(dir.path().string());
  command.set_env("TERM", "xterm-256color");
  command.set_env("CORVEL_TEST_VAR", "first");
  command.set_env("CORVEL_TEST_VAR", "second");  // a later setting wins
  auto session = run(command, TerminalSize{100, 30});
  std::string out = read_all(session.reader);
  EXPECT_NE(out.find("30 100\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("xterm-256color|second|" + dir.path().string() + "\r\n"), std::string::npos) << out;
  EXPECT_NE(out.find("/dev/pts/"), std::string::npos) << out;  // the terminal is its controlling one
  EXPECT_EQ(session.child.wait_for(kGuard), 0u);
}

// The program must not inherit the agent's descriptors: files, sockets, other sessions' terminals.
TEST(Pty, ProgramGetsOnlyItsTerminal) {
  TempDir dir;
  int file = ::open((dir.path() / "agent-file").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(file, 0);
  int leaked = ::fcntl(file, F_DUPFD, 100);  // a copy without close-on-exec
  ::close(file);
  ASSERT_GE(leaked, 100);
  auto session = run(shell("ls /proc/self/fd; echo done"));
  std::string out = read_all(session.reader);
  ::close(leaked);
  EXPECT_NE(out.find("done"), std::string::npos) << out;
  // 0, 1, 2 and the one that ls opens to list the folder.
  std::istringstream fds(out.substr(0, out.find("done")));
  std::vector<std::string> listed{std::istream_iterator<std::string>(fds), std::istream_iterator<std::string>()};
  EXPECT_LE(listed.size(), 4u) << out;
  EXPECT_EQ(std::find(listed.begin(), listed.end(), std::to_string(leaked)), listed.end()) << out;
}

TEST(Pty, WorkingDirectoryFallsBackToTheHomeFolder) {
  auto home = user_profile_dir();
  ASSERT_TRUE(home.has_value());
  struct Case {
    const char* what;
    std::optional<std::string> cwd;
  };
  TempDir dir;
  std::ofstream(dir.path() / "file") << "x";
  for (const Case& c :
       {Case{"none", std::nullopt}, Case{"empty", std::string()}, Case{"missing", (dir.path() / "missing").string()},
        Case{"a file", (dir.path() / "file").string()}}) {
    SCOPED_TRACE(c.what);
    PtyCommand command("pwd");
    command.cwd = c.cwd;
    EXPECT_EQ(effective_cwd(command), std::optional<std::string>(home->string()));
  }
}

TEST(Pty, ExitCodesAndSignals) {
  struct Case {
    const char* script;
    std::uint32_t code;
  };
  for (const Case& c :
       {Case{"exit 0", 0}, Case{"exit 5", 5}, Case{"kill -9 $$", 128 + 9}, Case{"kill -TERM $$", 128 + 15}}) {
    SCOPED_TRACE(c.script);
    auto session = run(shell(c.script));
    read_all(session.reader);
    EXPECT_EQ(session.child.wait_for(kGuard), c.code);
    auto again = session.child.try_wait();
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, c.code);  // the code stays known once collected
  }
}

TEST(Pty, ProgramThatCannotRunIsAnErrorWithTheSystemText) {
  TempDir dir;
  std::ofstream(dir.path() / "not-executable") << "#!/bin/sh\n";
  ::chmod((dir.path() / "not-executable").c_str(), 0644);
  struct Case {
    std::string program;
    std::string text;
  };
  for (const Case& c : {Case{"corvel-no-such-program", "No such file or directory"},
                        Case{"/nonexistent/dir/prog", "No such file or directory"},
                        Case{(dir.path() / "not-executable").string(), "Permission denied"}}) {
    SCOPED_TRACE(c.program);
    auto pair = open_pty(TerminalSize{80, 24});
    ASSERT_TRUE(pair.ok());
    PtyCommand command(c.program);
    command.arg("x");
    auto child = pair->slave.spawn(command);
    ASSERT_FALSE(child.ok());
    EXPECT_NE(child.error().find("`" + c.program + " x`"), std::string::npos) << child.error();
    EXPECT_TRUE(child.error().ends_with("failed: " + c.text)) << child.error();
  }
}

// A child that leaves a background process holding the terminal: the output must still end once
// the owner says the child is gone, with everything the child wrote delivered.
TEST(Pty, FinishingEndsOutputThatDescendantsKeepOpen) {
  // The background process inherits an ignored SIGHUP, so the hang-up at the child's exit spares it.
  auto session = run(shell("trap '' HUP; sleep 30 & echo bg=$!; echo last words"));
  ASSERT_EQ(session.child.wait_for(kGuard), 0u);
  session.master.finish_output();
  std::string out = read_all(session.reader);
  EXPECT_NE(out.find("last words\r\n"), std::string::npos) << out;
  long background = corvel::testing::number_after(out, "bg");
  EXPECT_TRUE(corvel::testing::process_alive(background));  // the end came without waiting for it
  if (background > 0) ::kill(static_cast<pid_t>(background), SIGKILL);
}

// A descendant that never stops writing must not keep the output open for ever once the child is gone.
TEST(Pty, FinishingEndsOutputThatDescendantsKeepWriting) {
  auto session = run(shell("trap '' HUP; yes & echo bg=$!; exit 0"));
  ASSERT_EQ(session.child.wait_for(kGuard), 0u);
  session.master.finish_output();
  std::string out;
  char buffer[4096];
  bool ended = false;
  auto deadline = std::chrono::steady_clock::now() + kGuard;
  while (std::chrono::steady_clock::now() < deadline) {
    auto got = session.reader.read(buffer, sizeof buffer);
    if (!got || *got == 0) {
      ended = got.ok();
      break;
    }
    if (out.size() < 65536) out.append(buffer, *got);
  }
  EXPECT_TRUE(ended);
  long background = corvel::testing::number_after(out, "bg");
  if (background > 0) ::kill(static_cast<pid_t>(background), SIGKILL);
}

TEST(Pty, KillReachesTheWholeProcessGroup) {
  auto session = run(shell("sleep 30 & echo bg=$!; wait"));
  std::string out;
  ASSERT_TRUE(read_until(session.reader, out, "\r\n")) << out;
  long background = corvel::testing::number_after(out, "bg");
  ASSERT_GT(background, 0);
  ASSERT_TRUE(session.child.kill().ok());
  EXPECT_EQ(session.child.wait_for(kGuard), 128u + 9);
  EXPECT_TRUE(corvel::testing::process_gone_within(background));
}

// A program that never reads its input must not hold the writer for ever.
TEST(Pty, WriterGivesUpOnAProgramThatDoesNotRead) {
  // Raw mode: a full input queue holds the writer back (canonical mode would drop the excess).
  auto session = run(shell("stty raw -echo; echo ready; sleep 30"));
  auto writer = session.master.take_writer();
  ASSERT_TRUE(writer.ok());
  EXPECT_FALSE(session.master.take_writer().ok());  // it can be taken once
  std::string out;
  ASSERT_TRUE(read_until(session.reader, out, "ready")) << out;
  auto written = writer->write_all(std::string(1 << 20, 'a'), 300ms);
  EXPECT_FALSE(written.ok());
  session.child.end(100ms);
  EXPECT_TRUE(session.child.reaped());
}

// A program that ignores SIGHUP is still ended: hung up first, killed after the grace time.
TEST(Pty, EndingAChildThatIgnoresHangUp) {
  auto session = run(shell("trap '' HUP; echo ready; while :; do sleep 1; done"));
  std::string out;
  ASSERT_TRUE(read_until(session.reader, out, "ready")) << out;
  long pid = session.child.pid();
  session.child.end(200ms);
  EXPECT_TRUE(session.child.reaped());
  EXPECT_FALSE(corvel::testing::process_alive(pid));
}

TEST(Pty, ResizeReachesTheProgram) {
  auto session = run(shell("trap 'stty size' WINCH; echo ready; while :; do sleep 0.05; done"));
  std::string out;
  ASSERT_TRUE(read_until(session.reader, out, "ready"));
  ASSERT_TRUE(session.master.resize(TerminalSize{120, 30}).ok());
  EXPECT_TRUE(read_until(session.reader, out, "30 120")) << out;
  session.child.end(100ms);
}

}  // namespace
}  // namespace corvel::platform
