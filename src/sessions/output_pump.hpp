#pragma once
// The output pump of one session: the only reader of the session's PtyEvent channel. It turns each
// event into a UI event for the window and hands output and the end of the session to the core.
//
// Output and exit notices carry the session's serial number, so that the core can tell the late
// output or the stale exit notice of a stopped session from those of a new session started under
// the same id.
//
// Thread safety: the pump runs on a thread of its own and shares nothing with the core or the
// session threads but the channels it is given.

#include <cstdint>
#include <string>

#include "core/app_event.hpp"
#include "core/project_dir.hpp"
#include "sessions/pty_session.hpp"
#include "util/channel.hpp"

namespace corvel {

// Numbers the sessions of one core; never reused, so a notice names exactly one session.
using SessionSerial = std::uint64_t;

// A piece of terminal output for the core (whole UTF-8 characters; may be empty).
struct SessionOutput {
  std::string dir_id;
  SessionSerial serial = 0;
  std::string text;
};

// The session's child ended by itself, or the session could not be set up.
struct SessionExit {
  std::string dir_id;
  SessionSerial serial = 0;
};

// The pump's body: forwards every event of `events` until an exit, an error or the channel's close.
// Output: "pty:output" to the window, then a SessionOutput to the core. Started: "pty:running" with
// `project`. Exit or error: "pty:exit" and a SessionExit, then the pump ends. Blocks while the UI
// event channel is full; failed deliveries are ignored. Never throws.
void pty_output_pump_thread(Receiver<PtyEvent> events, EventSender ui_events, Sender<SessionOutput> output_tx,
                            Sender<SessionExit> exit_tx, std::string dir_id, SessionSerial serial, ProjectDir project);

// Starts pty_output_pump_thread on a detached thread of its own and returns at once. When no thread
// can be started, the session is reported as ended ("pty:exit" and a SessionExit) so that the core
// drops it, which in turn closes the session's channels and ends its threads. Never throws.
void start_output_pump(Receiver<PtyEvent> events, EventSender ui_events, Sender<SessionOutput> output_tx,
                       Sender<SessionExit> exit_tx, std::string dir_id, SessionSerial serial, ProjectDir project);

}  // namespace corvel
