#pragma once
// The output pump of one session: the only reader of the session's PtyEvent channel. It turns each
// event into a UI event for the window and hands output and the end of the session to the core.
//
// Output and exit notices carry the session's serial number, so that the core can tell the late
// output or the stale exit notice of a stopped session from those of a new session started under
// the same id.
//
// Every hand-over waits while its channel is full: a window or a core that falls behind slows the
// pump, the pump then stops reading the session's events, the reader stops reading the terminal, and
// the program blocks on its output as it would on a slow terminal. Nothing is dropped or reordered
// while the session runs. A stop request ends every such wait at once (the session is over then).
//
// Thread safety: the pump runs on a thread of its own and shares nothing with the core or the
// session threads but the channels it is given and the core's wake signal.

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>

#include "core/app_event.hpp"
#include "core/project_dir.hpp"
#include "sessions/pty_session.hpp"
#include "util/channel.hpp"
#include "util/wake_signal.hpp"
#include "util/worker_thread.hpp"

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

// What one session's output may hold on its way out, each bound holding up only this session's
// program (which then waits on its terminal, as behind a slow terminal):
//   - reader to pump: kSessionEventCapacity events of at most one read (16 KiB) each;
//   - pump: one piece, the reads waiting joined up to kJoinedOutputLimit;
//   - pump to core: kSessionOutputCapacity pieces in the session's own queue, which the core's
//     passes take in turn with the other sessions' queues (1 MiB at most);
//   - pump to window: the session's lane of the window's event flow (see webview/event_flow.hpp
//     for its share of the flow's bound).
inline constexpr std::size_t kSessionOutputCapacity = 16;
inline constexpr std::size_t kSessionEventCapacity = 8;
inline constexpr std::size_t kJoinedOutputLimit = 64 * 1024;

// The pump's body: forwards every event of `events` until an exit, an error, the channel's close or
// a stop request. Output: a SessionOutput to the core, then "pty:output" to the window, each piece
// joined with the output pieces already waiting behind it (up to kJoinedOutputLimit). Started:
// "pty:running" with `project`. Exit or error: "pty:exit" and a SessionExit, then the pump ends.
// Waits while the core's output channel is full or `ui_events` has no room for this session;
// failed deliveries are ignored. Rings `wake` (when given) after each piece for the core, so that
// the core takes output in at once. Never throws.
void pty_output_pump(std::stop_token stop, Receiver<PtyEvent> events, SessionEvents ui_events,
                     Sender<SessionOutput> output_tx, Sender<SessionExit> exit_tx, std::string dir_id,
                     SessionSerial serial, ProjectDir project, std::shared_ptr<WakeSignal> wake);

// Starts pty_output_pump on a thread of its own and returns at once; the caller owns the thread
// (dropping it stops and joins the pump). When no thread can be started, the session is reported as
// ended ("pty:exit" and a SessionExit) so that the core drops it, which in turn closes the session's
// channels and ends its threads; the handle is then empty. Never throws.
[[nodiscard]] WorkerThread start_output_pump(Receiver<PtyEvent> events, SessionEvents ui_events,
                                             Sender<SessionOutput> output_tx, Sender<SessionExit> exit_tx,
                                             std::string dir_id, SessionSerial serial, ProjectDir project,
                                             std::shared_ptr<WakeSignal> wake = nullptr);

}  // namespace corvel
