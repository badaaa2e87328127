#pragma once
// The guardian: a small process that outlives the agent just long enough to end what the agent
// started. The agent tells it the process group of each session's program as the program starts and
// once it was collected; when the agent's end of their connection closes, however the agent ended
// (an orderly exit, any signal, SIGKILL, a crash), the guardian kills every group it still holds
// and exits. It covers what the agent's own handlers and the parent-death signal cannot: a program's
// children in its group after an ending that runs none of the agent's code.
//
// A process that leaves its group on purpose (setsid, a daemon) is not followed, as a terminal
// multiplexer does not follow it either.
//
// Thread safety: start_guardian once, first thing in main, before any thread exists. The other
// functions may be called from any thread, from a signal handler and from a freshly forked child.

#include "util/result.hpp"

namespace corvel::platform {

// Forks the guardian. Its end of the connection is the only descriptor it keeps (its standard
// streams go to /dev/null), it ignores the ending signals a terminal sends to the agent's whole
// process group, and it holds no lock, file or terminal of the agent. The agent's end is
// close-on-exec, so no program the agent starts keeps the guardian waiting. An error when it could
// not be started: the agent then goes on without it.
Status start_guardian();

// The guardian follows the process group `group` from now on. Async-signal-safe; nothing without
// a guardian.
void guardian_watch(long group);

// The guardian lets go of the process group `group` (it ended, or its leader was collected and the
// id may be reused). Async-signal-safe; nothing without a guardian.
void guardian_forget(long group);

// The guardian's process id, or -1 when none was started (for tests and diagnostics).
long guardian_pid();

}  // namespace corvel::platform
