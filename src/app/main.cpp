// Entry point of the agent. The desktop shell is not built yet: for now the program only writes a
// start line to the agent's log and says so.
#include <iostream>

#include "core/log.hpp"

int main() {
  corvel::write_log("[core] agent started (headless build)");
  std::cout << "Corvel agent 0.1.2: core build without the desktop shell; nothing to show yet.\n";
  return 0;
}
