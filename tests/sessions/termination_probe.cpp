// A stand-in for the agent's executable in the ending tests: starts the guardian and installs the
// termination handlers, starts sessions (as many as its second argument says, one by default) whose
// programs ignore the hang-up and the usual ending signals and each start a child of their own in
// their process group, prints the process ids of those programs and their children on one line and the
// number of process groups the ending's registry holds on the next, the guardian's process id on a
// third, and then ends the way its first
// argument says once a line arrives on standard input ("signal": it never ends by itself and waits
// for the test's signal).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/guardian.hpp"
#include "platform/process_exit.hpp"
#include "sessions/pty_session.hpp"

int main(int argc, char** argv) {
  using namespace corvel;
  const std::string mode = argc > 1 ? argv[1] : "signal";
  const int count = argc > 2 ? std::stoi(argv[2]) : 1;
  if (!platform::start_guardian()) return 4;
  platform::install_termination_handlers();
  // SIGQUIT's default action would leave a core file behind.
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);

  auto [tx, rx] = unbounded_channel<PtyEvent>();
  std::vector<PtyHandle> sessions;
  for (int i = 0; i < count; ++i) {
    sessions.push_back(
        spawn_shell_command("trap '' HUP INT TERM; sleep 600 & echo ready $$ $!; exec sleep 600", std::nullopt, 80, 24, tx));
  }
  // Every session's first line carries the ids of its program and of the program's child; the
  // sessions' output arrives interleaved on the one channel, but each line is written whole by one
  // program.
  std::string text;
  std::vector<long> programs;
  std::vector<long> processes;
  while (static_cast<int>(programs.size()) < count) {
    auto event = rx.recv();
    if (!event) return 2;
    if (std::holds_alternative<pty::Error>(*event)) return 3;
    auto* output = std::get_if<pty::Output>(&*event);
    if (output == nullptr) continue;
    text += output->text;
    for (auto at = text.find("ready "); at != std::string::npos; at = text.find("ready ")) {
      auto end = text.find('\n', at);
      if (end == std::string::npos) break;
      std::istringstream ids(text.substr(at + 6, end - at - 6));
      long program = 0;
      long child = 0;
      ids >> program >> child;
      programs.push_back(program);
      processes.push_back(program);
      processes.push_back(child);
      text.erase(0, end + 1);
    }
  }
  for (long pid : processes)
    std::cout << pid << ' ';
  std::cout << std::endl;
  // A program can print its line before its session has registered it (the registration follows
  // the fork in the agent): every program that runs is waited for, within a time limit.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (platform::registered_process_groups() < programs.size() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::cout << platform::registered_process_groups() << std::endl;
  std::cout << platform::guardian_pid() << std::endl;

  std::string line;
  std::getline(std::cin, line);
  if (mode == "exit_process") platform::exit_process(0);
  if (mode == "std_exit") std::exit(0);
  for (;;)
    std::getline(std::cin, line);  // "signal": waits for the test's signal
}
