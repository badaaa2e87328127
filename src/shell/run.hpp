#pragma once
// The desktop application: the single-instance guard, the application context built on its own
// thread, the web-view application with the opener and dialog plugins, the setup hook (core, tray,
// window "main", tick), the page's commands and the event forwarder.

namespace corvel::shell {

// Runs the application until it ends, then stops and joins the agent's threads and releases its core,
// which ends every program the sessions started; returns the process's exit code. A second start
// while an agent of this user runs returns 0 at once. Main thread only.
int run(int argc, char** argv);

}  // namespace corvel::shell
