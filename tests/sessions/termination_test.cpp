// The programs of the agent's sessions end with the agent's process, whatever ends it. A program
// that ignores the hang-up used to outlive the agent.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace std::chrono_literals;

// Gone, or only a zombie waiting for whoever inherited it: it runs no more.
bool process_ended(long pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string all;
  if (!std::getline(stat, all)) return true;
  auto close = all.rfind(')');
  return close == std::string::npos || close + 2 >= all.size() || all[close + 2] == 'Z';
}

struct Case {
  const char* what;
  const char* mode;
  int signal_number;  // 0: the probe ends by itself after a line on its input
};

class Termination : public ::testing::TestWithParam<Case> {};

TEST_P(Termination, SessionProgramEndsWithTheProcess) {
  const Case& c = GetParam();
  int to_probe[2];
  int from_probe[2];
  ASSERT_EQ(::pipe2(to_probe, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(from_probe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, to_probe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, from_probe[1], 1);
  std::string probe = CORVEL_TERMINATION_PROBE;
  std::vector<char*> argv = {probe.data(), const_cast<char*>(c.mode), nullptr};
  pid_t probe_pid = -1;
  ASSERT_EQ(::posix_spawn(&probe_pid, probe.c_str(), &actions, nullptr, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(to_probe[0]);
  ::close(from_probe[1]);

  std::string line;
  char ch = 0;
  while (::read(from_probe[0], &ch, 1) == 1 && ch != '\n')
    line += ch;
  ::close(from_probe[0]);
  ASSERT_FALSE(line.empty()) << "the probe printed no process id";
  const long program = std::stol(line);
  ASSERT_FALSE(process_ended(program));

  if (c.signal_number != 0) {
    ASSERT_EQ(::kill(probe_pid, c.signal_number), 0);
  } else {
    ASSERT_EQ(::write(to_probe[1], "end\n", 4), 4);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(probe_pid, &status, 0), probe_pid);
  ::close(to_probe[1]);
  if (c.signal_number != 0) {
    // The signal still ends the process as it would have: the parent sees that signal.
    EXPECT_TRUE(WIFSIGNALED(status));
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), c.signal_number);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!process_ended(program) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  const bool ended = process_ended(program);
  if (!ended) ::kill(static_cast<pid_t>(-program), SIGKILL);  // leave nothing behind
  EXPECT_TRUE(ended) << "the session's program outlived the agent";
}

INSTANTIATE_TEST_SUITE_P(Endings, Termination,
                         ::testing::Values(Case{"SIGTERM", "signal", SIGTERM},  // the system's stop
                                           Case{"SIGINT", "signal", SIGINT},    // Ctrl+C in a terminal
                                           Case{"SIGHUP", "signal", SIGHUP},    // the terminal closed
                                           Case{"exit_process", "exit_process", 0},  // quit, installer
                                           Case{"std_exit", "std_exit", 0}),  // a plain exit
                         [](const auto& param_info) {
                           return std::string(param_info.param.mode) + "_" +
                                  std::to_string(param_info.param.signal_number);
                         });

}  // namespace
