// The guardian on POSIX: a forked child joined to the agent by a Unix sequenced-packet socket pair.
// Each message is one signed 64-bit number (a group to follow when positive, to let go of when
// negative), sent whole and in order; the end of the connection (recv returns 0) is the agent's end.
// A socket rather than a pipe so that a send to a guardian that is gone fails with EPIPE instead of
// raising SIGPIPE in the agent (MSG_NOSIGNAL).
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/guardian.hpp"
#include "platform/system_text.hpp"

namespace corvel::platform {
namespace {

std::atomic<int> g_link{-1};
std::atomic<long> g_guardian{-1};

// Closes every descriptor from `first` on.
void close_from(unsigned first) {
  if (::close_range(first, ~0U, 0) == 0) return;
  // No close_range on this kernel: close one by one up to the descriptor limit.
  rlimit limit{};
  unsigned top = 65536;
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < top) {
    top = static_cast<unsigned>(limit.rlim_cur);
  }
  for (unsigned fd = first; fd < top; ++fd)
    ::close(static_cast<int>(fd));
}

// The guardian's whole life, in the forked child of a process that had one thread.
[[noreturn]] void guard(int link) {
  ::prctl(PR_SET_NAME, "corvel-guardian");
  // The ending signals a terminal or a session manager sends to the agent's whole process group
  // must leave the guardian standing: it ends when the agent's end of the link closes, and only then.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGPIPE})
    ::sigaction(signal_number, &ignore, nullptr);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);  // NOLINT(concurrency-mt-unsafe): one thread

  // It keeps nothing of the agent but its end of the link: not the agent's standard streams (a reader
  // of the agent's output must see it end with the agent), not its lock, its files or its terminals.
  const int kept = ::fcntl(link, F_DUPFD, 3);
  if (kept < 0) ::_exit(1);
  const int null = ::open("/dev/null", O_RDWR);
  for (int target = 0; target < 3; ++target) {
    if (null >= 0) ::dup2(null, target);
  }
  if (kept != 3) ::dup2(kept, 3);
  close_from(4);
  if (::chdir("/") != 0) {
    // Only the folder stays held; the guardian works on.
  }

  std::vector<long> groups;
  for (;;) {
    std::int64_t message = 0;
    const ssize_t got = ::recv(3, &message, sizeof message, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // the agent's end closed: the agent is gone
    if (got != static_cast<ssize_t>(sizeof message) || message == 0) continue;
    const long group = static_cast<long>(message > 0 ? message : -message);
    auto at = std::find(groups.begin(), groups.end(), group);
    if (message > 0 && at == groups.end()) groups.push_back(group);
    if (message < 0 && at != groups.end()) groups.erase(at);
  }
  for (long group : groups)
    ::kill(static_cast<pid_t>(-group), SIGKILL);
  ::_exit(0);
}

void tell(std::int64_t message) {
  const int link = g_link.load();
  if (link < 0) return;
  const int saved = errno;  // callers include signal handlers
  while (::send(link, &message, sizeof message, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
  errno = saved;
}

}  // namespace

Status start_guardian() {
  if (g_link.load() >= 0) return Ok{};
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return Error{system_text(errno)};
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int error_number = errno;
    ::close(ends[0]);
    ::close(ends[1]);
    return Error{system_text(error_number)};
  }
  if (pid == 0) {
    ::close(ends[0]);
    guard(ends[1]);
  }
  ::close(ends[1]);
  g_guardian.store(pid);
  g_link.store(ends[0]);
  return Ok{};
}

void guardian_watch(long group) {
  if (group > 0) tell(group);
}

void guardian_forget(long group) {
  if (group > 0) tell(-static_cast<std::int64_t>(group));
}

long guardian_pid() {
  return g_guardian.load();
}

}  // namespace corvel::platform
