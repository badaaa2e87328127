// A process that takes the single-instance guard named by its first argument and reports on
// standard output: "acquired", "already running" or "unchecked: <text>". With "spawn-child" it
// also starts a long-running program, as the agent starts its session programs, and prints the
// program's process id; with "as-user <uid>" it first becomes that user (it must be started as
// root). It then waits until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "platform/instance_guard.hpp"

int main(int argc, char** argv) {
  using corvel::platform::InstanceGuardState;
  if (argc < 2) return 2;
  if (argc > 3 && std::strcmp(argv[2], "as-user") == 0) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[3]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::printf("setuid failed\n");
      return 2;
    }
  }
  auto result = corvel::platform::acquire_instance_guard(argv[1]);
  switch (result.state) {
    case InstanceGuardState::Acquired:
      std::printf("acquired\n");
      break;
    case InstanceGuardState::AlreadyRunning:
      std::printf("already running\n");
      break;
    case InstanceGuardState::Unchecked:
      std::printf("unchecked: %s\n", result.error.c_str());
      break;
  }
  std::fflush(stdout);  // the child must not write our buffered lines again
  if (argc > 2 && std::strcmp(argv[2], "spawn-child") == 0) {
    pid_t child = ::fork();
    if (child == 0) {
      // The child keeps no copy of our standard streams, so the test sees our end alone and the
      // test runner does not wait for the child's end.
      std::freopen("/dev/null", "r", stdin);
      std::freopen("/dev/null", "w", stdout);
      std::freopen("/dev/null", "w", stderr);
      ::execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    std::printf("child %d\n", static_cast<int>(child));
  }
  std::fflush(stdout);
  char buffer[64];
  while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
  }
  return 0;
}
