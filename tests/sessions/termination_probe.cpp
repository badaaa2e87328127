// A stand-in for the agent's executable in the ending tests: installs the termination handlers,
// starts one session whose program ignores the hang-up and the usual ending signals, prints that
// program's process id, and then ends the way its argument says once a line arrives on standard
// input ("signal": it never ends by itself and waits for the test's signal).
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <variant>

#include "platform/process_exit.hpp"
#include "sessions/pty_session.hpp"

int main(int argc, char** argv) {
  using namespace corvel;
  const std::string mode = argc > 1 ? argv[1] : "signal";
  platform::install_termination_handlers();

  auto [tx, rx] = unbounded_channel<PtyEvent>();
  PtyHandle session =
      spawn_shell_command("trap '' HUP INT TERM; echo ready $$; exec sleep 600", std::nullopt, 80, 24, std::move(tx));
  std::string text;
  while (text.find('\n') == std::string::npos) {
    auto event = rx.recv();
    if (!event) return 2;
    if (auto* output = std::get_if<pty::Output>(&*event)) text += output->text;
  }
  const auto at = text.find("ready ");
  if (at == std::string::npos) return 2;
  std::cout << std::stol(text.substr(at + 6)) << std::endl;

  std::string line;
  std::getline(std::cin, line);
  if (mode == "exit_process") platform::exit_process(0);
  if (mode == "std_exit") std::exit(0);
  for (;;)
    std::getline(std::cin, line);  // "signal": waits for the test's signal
}
