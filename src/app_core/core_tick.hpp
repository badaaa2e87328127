#pragma once
// The tick: the thread that drives the core's pump every 200 ms, from before the page has asked for
// initialisation until the process ends.
//
// Thread safety: the tick takes the core's lock for each pass; it shares nothing else.

#include <chrono>
#include <memory>
#include <stop_token>

#include "app_core/app_core.hpp"

namespace corvel {

inline constexpr std::chrono::milliseconds kTickPeriod{200};
// After a pass that typed the phone's keystrokes, the next pass comes this soon: a program echoes
// within a few milliseconds, and the phone then sees its keystroke after one period at most instead
// of two. Only passes that typed input are followed up, so output alone still goes out once a period.
inline constexpr std::chrono::milliseconds kEchoFollowUp{30};

// Runs the pump at once and then `period` after the end of each pass (kEchoFollowUp after a pass that
// typed the phone's input), until `stop` is requested.
// While the core's lock is poisoned the pump is skipped but the loop keeps waking. A pump that fails
// poisons the lock. Never throws.
void run_core_ticks(CoreHolder& core, std::stop_token stop, std::chrono::milliseconds period = kTickPeriod);

// The body of the agent's tick thread: the same, for ever.
[[noreturn]] void core_tick_thread(std::shared_ptr<CoreHolder> core);

}  // namespace corvel
