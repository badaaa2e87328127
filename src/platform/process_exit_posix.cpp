#include <cstdio>
#include <cstdlib>

#include "platform/process_exit.hpp"

namespace corvel::platform {

void exit_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvel::platform
