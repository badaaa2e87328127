#pragma once
// How the agent's process ends. Whatever ends it (quit, the window closing, the installer hand-over,
// SIGTERM, SIGINT), the programs it started in its sessions end with it, as they do on a platform
// whose pseudo-consoles close with their owner.
//
// Thread safety: callable from any thread.

namespace corvel::platform {

// Ends every session program still running, flushes standard output and ends the process with
// `code`. Never returns.
[[noreturn]] void exit_process(int code);

}  // namespace corvel::platform
