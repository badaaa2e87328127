#include "app_core/core_tick.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace corvel {

void run_core_ticks(CoreHolder& core, std::stop_token stop, std::chrono::milliseconds period) {
  std::mutex sleep_mutex;
  std::condition_variable_any sleeper;
  while (!stop.stop_requested()) {
    auto pause = period;
    try {
      auto lock = core.lock();
      if (!lock.poisoned()) {
        try {
          lock->poll();
          if (lock->take_echo_follow_up()) pause = std::min(period, kEchoFollowUp);
        } catch (...) {
          // Whatever the pump was changing may be half done: later holders must know.
          lock.mark_poisoned();
        }
      }
    } catch (...) {
      // Locking itself failed (resource exhaustion); try again on the next pass.
    }
    std::unique_lock sleep_lock(sleep_mutex);
    sleeper.wait_for(sleep_lock, stop, pause, [] { return false; });
  }
}

void core_tick_thread(std::shared_ptr<CoreHolder> core) {
  std::stop_source never;
  for (;;)
    run_core_ticks(*core, never.get_token());
}

}  // namespace corvel
