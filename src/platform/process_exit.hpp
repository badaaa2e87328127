#pragma once
// How the agent's process ends. Whatever ends it (quit, the window closing, the installer hand-over,
// SIGTERM, SIGINT, SIGHUP, a return from main), the programs it started in its sessions end with it,
// as they do on a platform whose pseudo-consoles close with their owner.
//
// Every session registers the process group of its program while that program runs; the ending
// kills each registered group. The registry is lock-free, so a signal handler may read it.
//
// Thread safety: callable from any thread; the registry also from a signal handler.

namespace corvel::platform {

// Ends every registered process group, flushes standard output and error and ends the process with
// `code`. Never returns.
[[noreturn]] void exit_process(int code);

// Makes SIGTERM, SIGINT and SIGHUP end the registered process groups before they end the process as
// they otherwise would, and makes a normal exit (a return from main, std::exit) end them too. The
// executables call it once at start, before any session.
void install_termination_handlers();

// Adds a process group to the registry; false when the registry is full. Async-signal-safe.
bool register_process_group(long group);

// Removes a process group (once its leader was collected). Async-signal-safe.
void unregister_process_group(long group);

// Kills every registered process group (SIGKILL) and empties the registry. Async-signal-safe.
void end_registered_process_groups();

}  // namespace corvel::platform
