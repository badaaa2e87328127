// The canvas fed with what real programs write to a real pseudo-terminal: the terminal driver's
// CR LF, tput's clear sequence for the terminal type, ls colours and printf progress updates.

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include "canvas/terminal_canvas.hpp"
#include "util/utf8.hpp"
#include "reference_canvas.hpp"

namespace corvel {
namespace {

// Runs a shell script in a fresh pseudo-terminal and returns its output in the pieces that reads
// delivered, each held back to whole characters as the session does.
std::vector<std::string> run_in_pty(const std::string& script) {
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) {
    ADD_FAILURE() << "forkpty failed: " << errno;
    return {};
  }
  if (pid == 0) {
    const char* const env[] = {"TERM=xterm-256color", "LC_ALL=C.UTF-8", "PATH=/usr/bin:/bin", nullptr};
    execle("/bin/sh", "sh", "-c", script.c_str(), static_cast<char*>(nullptr), env);
    _exit(127);
  }
  std::vector<std::string> pieces;
  std::string held;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "program did not finish";
      kill(pid, SIGKILL);
      break;
    }
    pollfd fd{master, POLLIN, 0};
    if (poll(&fd, 1, 1000) <= 0) continue;
    char buffer[16 * 1024];
    ssize_t n = read(master, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // EIO: the child side is closed, the output is complete
    held.append(buffer, static_cast<std::size_t>(n));
    std::size_t whole = complete_utf8_prefix(held);
    if (whole > 0) pieces.push_back(held.substr(0, whole));
    held.erase(0, whole);
  }
  close(master);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
  return pieces;
}

TEST(TerminalCanvasPtyTest, RealProgramOutput) {
  const std::string script =
      "printf 'before clear\\n'; tput clear; printf 'start\\n';"
      "for i in 1 2 3; do printf '\\r%s%%' $i; sleep 0.05; done; printf '\\n';"
      "printf '\\033[1;32mgreen\\033[0m caf\\303\\251\\n'; ls --color=always -d /; printf 'tail'";
  std::vector<std::string> pieces = run_in_pty(script);
  ASSERT_FALSE(pieces.empty());

  struct Case {
    bool raw;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {false, {"start", "3%", "green caf\xc3\xa9", "/", "tail"}},
      {true, {"start", "", "1%", "2%", "3%", "green caf\xc3\xa9", "/", "tail"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw ? "raw" : "optimized");
    TerminalCanvas canvas(c.raw);
    testing::ReferenceCanvas reference(c.raw);
    for (const std::string& piece : pieces) {
      canvas.feed(piece);
      reference.feed(piece);
      ASSERT_EQ(canvas.snapshot(), reference.snapshot());
    }
    EXPECT_EQ(canvas.snapshot(), c.lines);
    EXPECT_EQ(canvas.take_changes(), reference.take_changes());
  }
}

}  // namespace
}  // namespace corvel
