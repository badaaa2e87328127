#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

#include "platform/guardian.hpp"
#include "platform/process_exit.hpp"

namespace corvel::platform {
namespace {

// The registry is a list of blocks of slots; a slot holds a group id, kReserved or 0 (free). A block
// is linked once and never freed, so a signal handler can walk the list whenever it runs.
constexpr std::size_t kSlotsPerBlock = 256;
constexpr long kReserved = -1;

struct Block {
  std::array<std::atomic<long>, kSlotsPerBlock> slots{};
  std::atomic<Block*> next{nullptr};
};
static_assert(std::atomic<long>::is_always_lock_free, "the registry is read from signal handlers");
static_assert(std::atomic<Block*>::is_always_lock_free, "the registry is read from signal handlers");

Block g_first_block;

template <class Visit>
void for_each_slot(Visit&& visit) {
  for (Block* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
    for (auto& slot : block->slots) {
      if (visit(slot)) return;
    }
  }
}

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

volatile sig_atomic_t g_output_broken = 0;

extern "C" void note_broken_output(int) {
  g_output_broken = 1;
}

}  // namespace

void GroupSlot::fill(long group) {
  if (slot_ != nullptr && group > 0) slot_->store(group);
}

void GroupSlot::release() {
  if (slot_ == nullptr) return;
  long reserved = kReserved;
  slot_->compare_exchange_strong(reserved, 0);
  slot_ = nullptr;
}

Result<GroupSlot> reserve_process_group() {
  for (;;) {
    std::atomic<long>* taken = nullptr;
    Block* last = nullptr;
    for (Block* block = &g_first_block; block != nullptr; block = block->next.load(std::memory_order_acquire)) {
      last = block;
      for (auto& slot : block->slots) {
        long free_slot = 0;
        if (slot.compare_exchange_strong(free_slot, kReserved)) {
          taken = &slot;
          break;
        }
      }
      if (taken != nullptr) return GroupSlot(taken);
    }
    // Every slot is taken: link one more block behind the last (another thread may have been first).
    std::unique_ptr<Block> grown(new (std::nothrow) Block);
    if (!grown) return Error{"too many programs are running: no room to register another one"};
    Block* expected = nullptr;
    if (last->next.compare_exchange_strong(expected, grown.get(), std::memory_order_acq_rel)) {
      (void)grown.release();  // the registry keeps it for the rest of the process
    }
  }
}

void unregister_process_group(long group) {
  if (group <= 0) return;
  for_each_slot([group](std::atomic<long>& slot) {
    long expected = group;
    return slot.compare_exchange_strong(expected, 0);
  });
  guardian_forget(group);
}

void end_registered_process_groups() {
  for_each_slot([](std::atomic<long>& slot) {
    long group = slot.load();
    // A reserved slot stays reserved: its program is being started and is not yet a group.
    if (group > 0 && slot.compare_exchange_strong(group, 0)) {
      ::kill(static_cast<pid_t>(-group), SIGKILL);
      guardian_forget(group);
    }
    return false;
  });
}

std::size_t registered_process_groups() {
  std::size_t count = 0;
  for_each_slot([&count](std::atomic<long>& slot) {
    if (slot.load() > 0) ++count;
    return false;
  });
  return count;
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

void watch_standard_output() {
  struct sigaction action {};
  action.sa_handler = note_broken_output;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGPIPE, &action, nullptr);
}

bool standard_output_gone() {
  if (g_output_broken != 0) return true;
  // The write end of a pipe whose reader closed reports POLLERR; a socket's, POLLHUP. A terminal or
  // a file reports neither.
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

void exit_process(int code) {
  end_registered_process_groups();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

}  // namespace corvel::platform
