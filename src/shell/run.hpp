#pragma once
// The desktop application: the single-instance guard, the application context built on its own
// thread, the web-view application with the opener and dialog plugins, the setup hook (core, tray,
// window "main", tick), the page's commands and the event forwarder.

namespace corvel::shell {

// Runs the application until it ends, then ends the process. Main thread only.
[[noreturn]] void run(int argc, char** argv);

}  // namespace corvel::shell
