#pragma once
// The tick: the thread that drives the core's pump every 200 ms, from before the page has asked for
// initialisation until its owner stops it.
//
// Between periods it also wakes when the core's wake signal rings (a message from the service, or
// output piling up) and runs a pass that takes the link's events and the output in but sends only
// the answers to the phone's input: the phone's keystrokes are typed at once and their echo, and the
// first pieces of the program's reply, go out as soon as they come, while output that a program
// writes by itself still goes out at most once a period per session.
//
// Thread safety: the tick takes the core's lock for each pass; it shares nothing else.

#include <chrono>
#include <memory>
#include <stop_token>

#include "app_core/app_core.hpp"

namespace corvel {

inline constexpr std::chrono::milliseconds kTickPeriod{200};
// While a session waits for the echo of the phone's input, passes between periods come this often,
// so the echo goes out within a few milliseconds of its arrival.
inline constexpr std::chrono::milliseconds kEchoFollowUp{5};

// Runs a period pass at once and then one each `period` (counted from the end of the last period
// pass), with passes between them whenever the core's wake signal rings or an echo is awaited
// (kEchoFollowUp apart), until `stop` is requested.
// While the core's lock is poisoned the pump is skipped but the loop keeps waking. A pump that fails
// poisons the lock. Never throws.
void run_core_ticks(CoreHolder& core, std::stop_token stop, std::chrono::milliseconds period = kTickPeriod);

}  // namespace corvel
