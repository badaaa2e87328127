#include <signal.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "platform/process_exit.hpp"

namespace corvel::platform {
namespace {

// Room for far more programs than the agent runs at once; a slot holds a group id or 0.
constexpr std::size_t kGroupSlots = 256;
std::array<std::atomic<long>, kGroupSlots> g_groups{};
static_assert(std::atomic<long>::is_always_lock_free, "the registry is read from signal handlers");

constexpr std::array<int, 3> kEndingSignals = {SIGTERM, SIGINT, SIGHUP};

extern "C" void end_groups_then_die(int signal_number) {
  end_registered_process_groups();
  // SA_RESETHAND has put the default action back; the signal, blocked while this handler runs, is
  // delivered again on return and ends the process the way it would have without us.
  ::raise(signal_number);
}

extern "C" void end_groups_at_exit() {
  end_registered_process_groups();
}

}  // namespace

bool register_process_group(long group) {
  if (group <= 0) return false;
  for (auto& slot : g_groups) {
    long empty = 0;
    if (slot.compare_exchange_strong(empty, group)) return true;
  }
  return false;
}

void unregister_process_group(long group) {
  if (group <= 0) return;
  for (auto& slot : g_groups) {
    long expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void end_registered_process_groups() {
  for (auto& slot : g_groups) {
    long group = slot.exchange(0);
    if (group > 0) ::kill(static_cast<pid_t>(-group), SIGKILL);
  }
}

void install_termination_handlers() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  std::atexit(end_groups_at_exit);
  struct sigaction action {};
  action.sa_handler = end_groups_then_die;
  action.sa_flags = SA_RESETHAND;
  sigemptyset(&action.sa_mask);
  for (int signal_number : kEndingSignals) {
    struct sigaction previous {};
    // A signal the parent left ignored (nohup) stays ignored: that was asked for.
    if (::sigaction(signal_number, nullptr, &previous) == 0 && previous.sa_handler == SIG_IGN) continue;
    ::sigaction(signal_number, &action, nullptr);
  }
}

void exit_process(int code) {
  end_registered_process_groups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvel::platform
