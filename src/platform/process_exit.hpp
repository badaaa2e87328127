#pragma once
// How the agent's process ends. Whatever ends it (quit, the window closing, the installer hand-over,
// a signal, a return from main), the programs it started in its sessions end with it, as they do on
// a platform whose pseudo-consoles close with their owner.
//
// Three things see to that. Every session registers the process group of its program before the
// program runs, and an ending that runs our code (a handled signal, exit_process, a normal exit)
// kills each registered group. For endings that run none of our code (SIGKILL, a signal whose
// default action ends the process, a crash), each program is started with a parent-death signal
// (see pty_posix.cpp), which reaches the program alone; the guardian (guardian.hpp), told of each
// group as it starts and as it goes, kills what is left of the groups once the agent is gone. The
// registry is lock-free and grows as needed, so a signal handler may read it at any time and no
// program is ever started unregistered.
//
// Thread safety: callable from any thread; the functions marked so also from a signal handler.

#include <atomic>

#include "util/result.hpp"

namespace corvel::platform {

// Ends every registered process group, flushes standard output and error and ends the process with
// `code` at once, without running destructors. For ends that cannot wait for an orderly one (the
// installer hand-over, a fatal start-up error). Never returns.
[[noreturn]] void exit_process(int code);

// Makes SIGTERM, SIGINT and SIGHUP end the registered process groups before they end the process as
// they otherwise would, and makes a normal exit (a return from main, std::exit) end them too. The
// executables call it once at start, before any session.
void install_termination_handlers();

// For a process whose standard output is read by another (the headless agent): SIGPIPE no longer
// ends it on the spot, so that it can end in order, programs included, once its reader is gone.
// Writes to a closed output then fail with EPIPE instead.
void watch_standard_output();

// True once standard output's reader is gone: a SIGPIPE arrived, or the pipe or socket behind it
// reports its far end closed (seen even before anything is written).
bool standard_output_gone();

// A place in the registry, taken for one program before it starts. Empty when default-made.
class GroupSlot {
 public:
  GroupSlot() = default;
  explicit GroupSlot(std::atomic<long>* slot) : slot_(slot) {}
  // The started program's process group: from now on every ending kills it. Async-signal-safe.
  void fill(long group);
  // Gives the place back unused (nothing was started). Async-signal-safe.
  void release();

 private:
  std::atomic<long>* slot_ = nullptr;
};

// Takes a free place, growing the registry when every place is taken. An error when the registry
// cannot grow (out of memory): the caller must then start nothing.
Result<GroupSlot> reserve_process_group();

// Removes a process group (once its leader was collected). Async-signal-safe.
void unregister_process_group(long group);

// Kills every registered process group (SIGKILL) and empties the registry. Async-signal-safe.
void end_registered_process_groups();

// The number of process groups registered now (for tests and diagnostics).
std::size_t registered_process_groups();

}  // namespace corvel::platform
