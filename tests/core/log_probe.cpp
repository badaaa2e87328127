// Writes its one argument to the log, as the agent would: the log tests copy this program into a
// folder of their own to see where the fall-back beside the executable goes.
#include "core/log.hpp"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  corvel::write_log(argv[1]);
  return 0;
}
