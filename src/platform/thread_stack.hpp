#pragma once
// Running a piece of work on a thread with a stack of a given size, for work that needs more stack
// than the platform's default.
//
// Thread safety: callable from any thread.

#include <cstddef>
#include <functional>

#include "util/result.hpp"

namespace corvel::platform {

// Starts a thread with `stack_bytes` of stack and the name `name` (at most 15 characters shown),
// runs `body` on it and waits for it to end. Fails with the system's error text when the thread
// cannot be started. `body` must not throw.
Status run_on_thread_with_stack(std::size_t stack_bytes, const char* name, std::function<void()> body);

}  // namespace corvel::platform
