// The desktop agent: tray icon, window and page over the core.
#include "shell/run.hpp"

// In the sanitizer builds the leak check runs when the agent ends in order. Fontconfig keeps its
// caches for the life of the process and never frees them, and the web engine's script runtime
// leaves blocks to a garbage collection that an ending process never runs; only those libraries'
// blocks are excused.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

int main(int argc, char** argv) {
  return corvel::shell::run(argc, argv);
}
