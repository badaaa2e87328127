// The desktop agent: tray icon, window and page over the core.
#include "shell/run.hpp"

int main(int argc, char** argv) {
  return corvel::shell::run(argc, argv);
}
