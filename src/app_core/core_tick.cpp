#include "app_core/core_tick.hpp"

#include <algorithm>

namespace corvel {

void run_core_ticks(CoreHolder& core, std::stop_token stop, std::chrono::milliseconds period) {
  using Clock = std::chrono::steady_clock;
  std::shared_ptr<WakeSignal> wake;
  auto next_period = Clock::now();
  while (!stop.stop_requested()) {
    const bool period_pass = Clock::now() >= next_period;
    bool echo_awaited = false;
    try {
      auto lock = core.lock();
      // Taken afresh each pass: a core moved into the holder later brings its own signal.
      wake = lock->wake_signal();
      if (!lock.poisoned()) {
        try {
          lock->poll(period_pass ? AppCore::Pass::Period : AppCore::Pass::Between);
          echo_awaited = lock->take_echo_follow_up();
        } catch (...) {
          // Whatever the pump was changing may be half done: later holders must know.
          lock.mark_poisoned();
        }
      }
    } catch (...) {
      // Locking itself failed (resource exhaustion); try again on the next pass.
    }
    const auto now = Clock::now();
    if (period_pass) next_period = now + period;
    auto wake_at = next_period;
    if (echo_awaited) wake_at = std::min(wake_at, now + std::min(period, kEchoFollowUp));
    if (wake) {
      (void)wake->wait_until(wake_at, stop);
    } else {
      WakeSignal never_rung;
      (void)never_rung.wait_until(wake_at, stop);
    }
  }
}

}  // namespace corvel
