// The programs of the agent's sessions end with the agent's process, whatever ends it. A program
// that ignores the hang-up used to outlive an agent that died by a signal none of its code saw
// (SIGKILL, SIGQUIT, SIGUSR1, SIGPIPE), and programs past the registry's first 256 outlived any end.
// A program's own child in its process group outlived every ending that runs none of the agent's
// code (SIGKILL, SIGQUIT, SIGUSR1, SIGPIPE, a crash): the parent-death signal reaches the program
// alone; the guardian ends the rest of the group.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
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
  int sessions = 1;
  // Where the signal goes: the probe alone, or its whole process group, as a terminal sends Ctrl+C
  // or Ctrl+backslash to the agent and to the guardian alike.
  enum class Target { Process, Group } target = Target::Process;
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
  std::string sessions = std::to_string(c.sessions);
  std::vector<char*> argv = {probe.data(), const_cast<char*>(c.mode), sessions.data(), nullptr};
  // The probe leads a process group of its own, which the guardian shares.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  pid_t probe_pid = -1;
  ASSERT_EQ(::posix_spawn(&probe_pid, probe.c_str(), &actions, &attributes, argv.data(), environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(to_probe[0]);
  ::close(from_probe[1]);

  auto read_line = [&] {
    std::string line;
    char ch = 0;
    while (::read(from_probe[0], &ch, 1) == 1 && ch != '\n')
      line += ch;
    return line;
  };
  const std::string line = read_line();
  const std::string registered = read_line();
  const long guardian = std::stol("0" + read_line());
  ::close(from_probe[0]);
  ASSERT_GT(guardian, 0) << "the probe started no guardian";
  std::vector<long> programs;
  std::istringstream ids(line);
  for (long pid = 0; ids >> pid;)
    programs.push_back(pid);
  // Each session's program and its child.
  ASSERT_EQ(programs.size(), 2 * static_cast<std::size_t>(c.sessions)) << "the probe did not start every program";
  for (long program : programs)
    ASSERT_FALSE(process_ended(program));
  // Every program is in the ending's registry, past its first block of 256 places too: an ending
  // that runs the agent's code kills them all, not only those the parent-death signal reaches.
  EXPECT_EQ(registered, std::to_string(c.sessions)) << "programs the registry does not hold";

  if (c.signal_number != 0) {
    const pid_t target = c.target == Case::Target::Group ? -probe_pid : probe_pid;
    ASSERT_EQ(::kill(target, c.signal_number), 0);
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
  auto survivors = [&] {
    return std::count_if(programs.begin(), programs.end(), [](long program) { return !process_ended(program); });
  };
  while (survivors() > 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(survivors(), 0) << "programs outlived the agent";
  // The guardian ends itself once its work is done: it never outlives the agent for long.
  while (!process_ended(guardian) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(process_ended(guardian)) << "the guardian outlived the agent";
  if (!process_ended(guardian)) ::kill(static_cast<pid_t>(guardian), SIGKILL);
  for (long program : programs) {
    if (process_ended(program)) continue;
    // Leave nothing behind: the program with its group, or a child alone.
    ::kill(static_cast<pid_t>(-program), SIGKILL);
    ::kill(static_cast<pid_t>(program), SIGKILL);
  }
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Endings, Termination,
                         ::testing::Values(Case{"SIGTERM", "signal", SIGTERM},    // the system's stop
                                           Case{"SIGINT", "signal", SIGINT},      // Ctrl+C in a terminal
                                           Case{"SIGHUP", "signal", SIGHUP},      // the terminal closed
                                           Case{"SIGQUIT", "signal", SIGQUIT},    // Ctrl+backslash: no handler of ours runs
                                           Case{"SIGUSR1", "signal", SIGUSR1},    // a default action that ends
                                           Case{"SIGPIPE", "signal", SIGPIPE},    // a reader gone
                                           Case{"SIGKILL", "signal", SIGKILL},    // nothing of ours runs at all
                                           Case{"SIGABRT", "signal", SIGABRT},    // a crash (abort)
                                           // Ctrl+C and Ctrl+backslash reach the guardian too
                                           Case{"group SIGINT", "signal", SIGINT, 1, Case::Target::Group},
                                           Case{"group SIGQUIT", "signal", SIGQUIT, 1, Case::Target::Group},
                                           Case{"exit_process", "exit_process", 0},  // quit, installer
                                           Case{"std_exit", "std_exit", 0},       // a plain exit
                                           Case{"300 sessions", "signal", SIGTERM, 300}),  // past the first block
                         [](const auto& param_info) {
                           return std::string(param_info.param.mode) + "_" +
                                  std::to_string(param_info.param.signal_number) + "_" +
                                  std::to_string(param_info.param.sessions) +
                                  (param_info.param.target == Case::Target::Group ? "_group" : "");
                         });
// clang-format on

}  // namespace
