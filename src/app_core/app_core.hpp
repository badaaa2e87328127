#pragma once
// The agent's central object: configuration, the link to the service, the running sessions and the
// channels over which sessions and the link report back. Every operation runs with the core's lock
// held (see CoreHolder); other threads reach the core only through its channels.
//
// Thread safety: an AppCore is not thread-safe by itself; it lives in a CoreHolder and is used only
// under that lock. The senders it hands out (UI events, session output, session exits) and its wake
// signal are used by other threads without the lock.
//
// The lock rule. Every channel between a program and its consumers is bounded, so a consumer that
// falls behind makes its producer wait. The core, holding its lock, waits on the UI event channel when
// that is full (emit_event). That is safe only because of this rule:
//   A thread that holds the core's lock may wait for the UI channel only if nothing that drains that
//   channel can ever wait for the core's lock.
// So the window's event forwarder (the drain of the UI channel) never takes the core's lock, not even
// through a command it runs; window commands that need the core run on a worker thread, never on the
// thread that drains the channel. Nothing the core waits for under its lock waits for the core in
// turn: the output pumps wait only for the UI channel and the core's output queue (which the core
// empties without waiting), and stopping a session never joins a thread under the lock.

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "canvas/terminal_canvas.hpp"
#include "core/app_event.hpp"
#include "core/config.hpp"
#include "core/log.hpp"
#include "core/project_dir.hpp"
#include "core/quick_command.hpp"
#include "core/wire.hpp"
#include "link/ws_client.hpp"
#include "sessions/output_pump.hpp"
#include "sessions/pty_session.hpp"
#include "util/channel.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"
#include "util/wake_signal.hpp"
#include "util/worker_thread.hpp"

namespace corvel {

// The input senders of the running sessions by session id, kept in step with the core's session
// registry, so that a keystroke from the window reaches its session without the core's lock (which a
// pass of the tick holds while it feeds output, and a caller may hold for longer).
//
// Thread safety: every member may be called from any thread. The guard is held only to look up and
// send (input channels never make a sender wait) or to replace the table, never while waiting.
class SessionInputs {
 public:
  // Types `text` into the session under `id`, or without an id into the session that the registry
  // yields first; nothing when no session runs there. Never waits.
  void send(const std::optional<std::string>& id, std::string text);

  // The core's side: the whole table after every change of its registry, with the id of the session
  // that the registry now yields first.
  void replace(std::unordered_map<std::string, Sender<std::string>> senders, std::optional<std::string> first);

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, Sender<std::string>> senders_;
  std::optional<std::string> first_;
};

// How a session's canvas treats carriage returns inside a line.
enum class StreamingMode { Optimized, Raw };

// Optimized exactly when the project's streaming_mode is 1.
StreamingMode streaming_mode_of(const ProjectDir& project);

// "Optimized" or "Raw", as the start log line writes it.
std::string_view display_text(StreamingMode mode);

// One running project. Releasing it stops its output pump, drops the senders into the session
// thread (input first, so the thread sees its input closed after any queued stop request), joins the
// pump, and joins the session thread, which hangs its child up. The core moves the threads out
// before it releases a session under its lock, so that it never waits for them there.
struct Session {
  ProjectDir project;          // as started; later edits of the project list do not change it
  PtyHandle pty;               // senders into the session thread, and the thread
  TerminalCanvas canvas;       // line model for the phone's view
  bool viewing = false;        // the phone watches this session
  SessionSerial serial = 0;    // tells this session's output and exit notices from a later one's
  bool unsent_output = false;  // the canvas took output that no diff has carried yet
  // Set when the phone's input was typed here: the answer (the echo, and what the program prints
  // in reply, often in a few pieces) goes out as it comes, not with the next period's diffs, for a
  // few diffs (`echo_diffs_left`) or until this time, whichever ends first.
  std::optional<std::chrono::steady_clock::time_point> echo_due;
  int echo_diffs_left = 0;
  WorkerThread pump;  // the session's output pump
  // The pump's output on its way to the canvas: bounded, so that a canvas behind holds the pump
  // and its program up; one queue per session, so that it holds up no other session.
  Sender<SessionOutput> output_tx;
  std::optional<Receiver<SessionOutput>> output_rx;

  // raw: the canvas's mode (true for StreamingMode::Raw).
  Session(ProjectDir project_in, PtyHandle pty_in, bool raw, bool viewing_in, SessionSerial serial_in);
  Session(Session&&) = delete;
  Session& operator=(Session&&) = delete;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();
};

// How a project's command is started: the bare shell itself, or a command line through the shell.
struct SessionCommand {
  enum class Kind { Program, ShellLine };
  Kind kind = Kind::ShellLine;
  std::string text;  // the program (Program) or the whole command line (ShellLine)

  bool operator==(const SessionCommand&) const = default;
};

// Whether a project's command names an interactive shell that is started by itself, without its
// arguments: the Windows shells "cmd", "cmd.exe", "pwsh.exe", "powershell.exe" and the POSIX shells
// sh, bash, dash, zsh, ksh, mksh, fish, pwsh (by name or as a path ending in that name). The command
// is trimmed of white space and lower-cased before it is compared.
bool is_bare_shell(std::string_view command);

// The id a project's session runs under: the project's id, or empty when it has none.
std::string session_id_of(const ProjectDir& project);

// The command to run for a project: the program exactly as stored for a bare shell (arguments
// unused), else "command" or "command args" (one blank, also before empty args) for the shell.
SessionCommand session_command_for(const ProjectDir& project);

// The project a remote "start" makes for a project the list does not hold: id as given (also
// empty), name from "name" or else the command, path from "cwd" or else empty, no args, Raw.
ProjectDir project_from_start_message(const std::string& id, const Json& message, const std::string& command);

// The link address the configuration asks for: the url when set; the built-in service address when
// the host is exactly "127.0.0.1"; else "ws://host:port/ws".
std::string link_address_for(const ServerConfig& server);

// "wss://<built-in host>/corvel/ws".
std::string builtin_link_address();

class AppCore {
 public:
  // A new, empty core (default configuration, no link, no machine id) and the receiving end of its
  // UI event channel. Starts nothing.
  static std::pair<AppCore, EventReceiver> create(std::string version);

  AppCore(AppCore&&) noexcept = default;
  AppCore& operator=(AppCore&&) = delete;
  AppCore(const AppCore&) = delete;
  AppCore& operator=(const AppCore&) = delete;
  // Releases the link first (which stops it), then the link events, the UI sender, the sessions,
  // and last the session channels.
  ~AppCore();

  // Posts one UI event; waits while the channel is full; drops it when nobody listens any more.
  void emit_event(AppEvent event) const;

  // Loads the configuration, starts the update check and the link, reads the machine id, shows the
  // pairing code, introduces the PC to the service and reports "就绪". Never fails.
  void init();

  // Which diffs a pass sends: every viewed session's (once a period), or only the echoes of the
  // phone's input (a pass between periods, run when the service spoke or output piles up).
  enum class Pass { Period, Between };

  // One pass of the pump: session exits, link events, session output, then the diffs for the phone.
  // Also lets go of session threads that have finished.
  void poll(Pass pass = Pass::Period);

  // True while a session that got the phone's input waits for its echo: the tick then runs passes
  // between periods every few milliseconds, so that the echo reaches the phone as soon as it comes.
  bool take_echo_follow_up();

  // The tick's doorbell: the link rings it when a message arrives, the output pumps for every piece
  // of output, a pass that left output waiting for the next. Shared with those threads; never null.
  const std::shared_ptr<WakeSignal>& wake_signal() const { return wake_; }

  // What the core does with one message from the service.
  void handle_server_message(std::string type, Json value);

  // Sessions.
  Status start_project(const std::string& name, std::uint16_t cols, std::uint16_t rows);
  Status start_session(const ProjectDir& project, std::uint16_t cols, std::uint16_t rows);
  void stop_session(const std::string& id);
  void stop_project(const std::optional<std::string>& id);
  void send_input(const std::optional<std::string>& id, const std::string& text);
  // The running sessions' input senders for callers that must not wait for the core's lock; shared,
  // never null, and valid for as long as the caller holds it.
  const std::shared_ptr<SessionInputs>& session_inputs() const { return inputs_; }
  // The one lookup for every caller that names a session or none: the session of that id, or
  // without an id the session that the registry yields first; null when none is found.
  Session* session_for(const std::optional<std::string>& id);
  // The session of that id, or the first session without one; an id that runs nothing resizes nothing.
  void resize_session(const std::optional<std::string>& id, std::uint16_t cols, std::uint16_t rows);
  std::vector<ProjectDir> get_running_projects() const;

  // Projects (by name, from the window).
  Result<bool> add_project(ProjectDir project);
  bool update_project(const std::string& name, ProjectDir project);
  bool delete_project(const std::string& name);
  void sync_dirs();

  // Sends a message to the service when a link is held; dropped otherwise.
  void send_to_service(const Json& message) const;

  // Puts a started link in place (as init does); the old one, if any, is released and stopped.
  // `thread`, the link's thread when the caller has one, is joined once it has ended.
  void attach_link(WsClient client, Receiver<WsEvent> events, WorkerThread thread = WorkerThread());

  // Read access for the window's commands and for tests.
  const Config& config() const { return config_; }
  Config& config() { return config_; }
  bool has_link() const { return ws_.has_value(); }
  const std::unordered_map<std::string, Session>& sessions() const { return sessions_; }
  std::unordered_map<std::string, Session>& sessions() { return sessions_; }
  const std::vector<QuickCommand>& quick_commands() const { return quick_commands_; }
  const std::string& machine_id() const { return machine_id_; }
  const std::string& version() const { return version_; }
  bool viewing() const { return viewing_; }
  // A copy of the UI event sender (for the start-up update check and tests).
  EventSender event_sender() const { return event_tx_; }
  // Copies of the session channels' sending ends, as each output pump gets them (the output
  // sender of a session that does not run is empty).
  Sender<SessionOutput> output_sender(const std::string& id) const;
  Sender<SessionExit> exit_sender() const { return exit_tx_; }

  // Where each session's events for the page go: by default the UI event channel, which all share;
  // the window gives each session a lane of its own. Applies to sessions started afterwards.
  using SessionEventLanes = std::function<SessionEvents(const std::string& dir_id)>;
  void set_session_event_lanes(SessionEventLanes lanes) { session_lanes_ = std::move(lanes); }

 private:
  AppCore(EventSender event_tx, std::string version);

  void send_auth();
  // On a new connection: every viewed session's whole screen, once.
  void resend_viewed_screens();
  void handle_view_start();
  void handle_auth_ok(const Json& value);
  void handle_set_streaming_mode(const std::string& id, const Json& value);
  // Moves the session's threads into background_threads_, asking them to end, so that releasing the
  // session waits for nothing.
  void retire_threads(Session& session);
  // Hands the registry's input senders to inputs_; called after every change of sessions_, while the
  // session that left (if any) still lives, so that its input closes with it.
  void publish_inputs();

  // Fields in the order in which they are released.
  Config config_;
  std::optional<WsClient> ws_;
  std::optional<Receiver<WsEvent>> ws_events_;
  EventSender event_tx_;
  std::unordered_map<std::string, Session> sessions_;
  std::vector<QuickCommand> quick_commands_;
  std::string machine_id_;
  std::string version_;
  std::optional<Receiver<SessionExit>> exit_rx_;
  Sender<SessionExit> exit_tx_;
  SessionEventLanes session_lanes_;
  bool viewing_ = false;
  SessionSerial next_serial_ = 1;
  std::shared_ptr<WakeSignal> wake_ = std::make_shared<WakeSignal>();
  std::shared_ptr<SessionInputs> inputs_ = std::make_shared<SessionInputs>();
  // Threads the core started that no session holds: the update check and the threads of stopped
  // sessions. Joined once finished (by poll) or when the core goes.
  std::vector<WorkerThread> background_threads_;
};

// The core behind its one lock, shared by the window's commands and the tick thread.
using CoreHolder = Guarded<AppCore>;

}  // namespace corvel
