// A process that takes the single-instance guard and reports on standard output: "acquired",
// "already running" or "unchecked: <text>". Its first argument is the folder of the guard's lock
// file, or "-" for this user's guard as the agent takes it (from XDG_RUNTIME_DIR or the data folder
// of its environment). With "spawn-child" it also starts a long-running program, as the agent starts
// its session programs, and prints the program's process id; with "as-user <uid>" it first becomes
// that user (it must be started as root). With "squat <name> <listen|silent>" it takes no guard: it
// binds the abstract Unix socket name <name>, listening on it or not, and prints "bound" or
// "busy" (the name was taken already); with "flock <file>" it holds a plain lock on that file and
// prints "locked". It then waits until its standard input closes.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/instance_guard.hpp"

namespace {

constexpr std::string_view kName = "holder-guard";

void squat(const std::string& name, bool listen) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path + 1, name.data(), std::min(name.size(), sizeof address.sun_path - 1));
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::bind(sock, reinterpret_cast<const sockaddr*>(&address), length) != 0) {
    std::printf("busy\n");
    return;
  }
  if (listen) ::listen(sock, 16);
  std::printf("bound\n");
}

}  // namespace

int main(int argc, char** argv) {
  using corvel::platform::InstanceGuardState;
  if (argc < 2) return 2;
  int next = 2;
  if (argc > next + 1 && std::strcmp(argv[next], "as-user") == 0) {
    const auto uid = static_cast<uid_t>(std::stoul(argv[next + 1]));
    if (::setgid(uid) != 0 || ::setuid(uid) != 0) {
      std::printf("setuid failed\n");
      return 2;
    }
    next += 2;
  }
  const std::string mode = argc > next ? argv[next] : "";
  if (mode == "squat" && argc > next + 2) {
    squat(argv[next + 1], std::strcmp(argv[next + 2], "listen") == 0);
  } else if (mode == "flock" && argc > next + 1) {
    int fd = ::open(argv[next + 1], O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    std::printf(fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? "locked\n" : "not locked\n");
  } else {
    auto result = std::strcmp(argv[1], "-") == 0 ? corvel::platform::acquire_instance_guard()
                                                 : corvel::platform::acquire_instance_guard(argv[1], kName);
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
  }
  std::fflush(stdout);  // the child must not write our buffered lines again
  if (mode == "spawn-child") {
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
