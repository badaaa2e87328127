// The core's object itself: construction, initialisation, the pump pass and the sessions' lifecycle.
// The service's messages are handled in server_messages.cpp, the project list is edited in
// projects.cpp, and session_command.cpp says how a project's command is started.
#include "app_core/app_core.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "app_core/whole_screen.hpp"
#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/messages.hpp"
#include "link/ws_link.hpp"
#include "pairing/pairing_qr.hpp"
#include "updater/startup_check.hpp"
#include "util/build_info.hpp"

namespace corvel {
namespace {

// How long one pass may feed output into the canvases with the core's lock held; what is left
// waits for the next pass, which follows at once.
// It feeds this much at least, however slow the machine, so that a pass always gets on.
constexpr std::chrono::microseconds kOutputTimePerPass{2000};
constexpr std::size_t kOutputBytesPerPassAtLeast = 256 * 1024;

}  // namespace

Json whole_screen_message(const std::string& id, TerminalCanvas& canvas, const WsClient& link) {
  auto lines = canvas.snapshot();
  canvas.mark_all_sent();
  return output_full_message_within(id, lines, link.outgoing_limit());
}

// ---- free helpers ---------------------------------------------------------------------------

StreamingMode streaming_mode_of(const ProjectDir& project) {
  return project.streaming_mode == 1 ? StreamingMode::Optimized : StreamingMode::Raw;
}

std::string_view display_text(StreamingMode mode) {
  return mode == StreamingMode::Optimized ? "Optimized" : "Raw";
}

std::string builtin_link_address() {
  return std::string("wss://") + build_info::kServiceHost + "/corvel/ws";
}

std::string link_address_for(const ServerConfig& server) {
  if (server.url) return *server.url;
  if (server.host == "127.0.0.1") return builtin_link_address();
  return "ws://" + server.host + ":" + std::to_string(server.port) + "/ws";
}

// ---- SessionInputs --------------------------------------------------------------------------

void SessionInputs::send(const std::optional<std::string>& id, std::string text) {
  std::lock_guard lock(mutex_);
  const std::optional<std::string>& target = id ? id : first_;
  if (!target) return;
  auto it = senders_.find(*target);
  if (it != senders_.end()) (void)it->second.send(std::move(text));
}

void SessionInputs::replace(std::unordered_map<std::string, Sender<std::string>> senders,
                            std::optional<std::string> first) {
  std::unordered_map<std::string, Sender<std::string>> old;
  {
    std::lock_guard lock(mutex_);
    old.swap(senders_);
    senders_ = std::move(senders);
    first_ = std::move(first);
  }
  // The old senders go outside the guard: the last sender of a session's input wakes its thread.
}

// ---- Session --------------------------------------------------------------------------------

Session::Session(ProjectDir project_in, PtyHandle pty_in, bool raw, bool viewing_in, SessionSerial serial_in)
    : project(std::move(project_in)), pty(std::move(pty_in)), canvas(raw), viewing(viewing_in), serial(serial_in) {}

Session::~Session() {
  // The pump first, so that none of its waits holds the session thread's reader up.
  pump.request_stop();
  // Input first: a stop request queued just before is then seen before the closed input.
  pty.input_tx.reset();
  pty.kill_tx.reset();
  pty.resize_tx.reset();
  pty.events_tx.reset();
}

// ---- AppCore: construction and events -------------------------------------------------------

AppCore::AppCore(EventSender event_tx, std::string version)
    : event_tx_(std::move(event_tx)), version_(std::move(version)) {
  auto [exit_tx, exit_rx] = unbounded_channel<SessionExit>();
  exit_rx_.emplace(std::move(exit_rx));
  exit_tx_ = std::move(exit_tx);
}

std::pair<AppCore, EventReceiver> AppCore::create(std::string version) {
  auto [event_tx, event_rx] = make_ui_event_channel();
  return {AppCore(std::move(event_tx), std::move(version)), std::move(event_rx)};
}

AppCore::~AppCore() {
  // The link goes first so that it gets its stop value before anything else leaves the core.
  ws_.reset();
  ws_events_.reset();
  event_tx_.reset();
  // Every session is told to end before any is waited for, so that their hang-up pauses overlap.
  for (auto& [id, session] : sessions_)
    retire_threads(session);
  // A moved-from core has no table of its own.
  if (inputs_) inputs_->replace({}, std::nullopt);
  sessions_.clear();
  background_threads_.clear();
  exit_rx_.reset();
  exit_tx_.reset();
}

Sender<SessionOutput> AppCore::output_sender(const std::string& id) const {
  auto it = sessions_.find(id);
  return it == sessions_.end() ? Sender<SessionOutput>() : it->second.output_tx;
}

void AppCore::emit_event(AppEvent event) const {
  // A copy keeps this const and leaves the core's own sender untouched; nobody listening drops it.
  EventSender sender = event_tx_;
  (void)sender.send(std::move(event));
}

void AppCore::send_to_service(const Json& message) const {
  if (ws_) send_ws_json(*ws_, message);
}

void AppCore::attach_link(WsClient client, Receiver<WsEvent> events, WorkerThread thread) {
  if (thread.joinable()) background_threads_.push_back(std::move(thread));
  ws_.reset();  // the old link gets its stop value before the new handle takes its place
  ws_.emplace(std::move(client));
  ws_events_.reset();
  ws_events_.emplace(std::move(events));
}

void AppCore::send_auth() {
  send_to_service(auth_message(machine_id_));
}

// ---- initialisation -------------------------------------------------------------------------

void AppCore::init() {
  write_log("[core] init start");
  config_ = load_config();
  write_log(std::string("[core] config loaded, update_check=") + (config_.update_check ? "true" : "false"));

  if (config_.update_check) background_threads_.push_back(start_startup_update_check(event_tx_, version_));

  std::string address = link_address_for(config_.server);
  WsLinkOptions link_options;
  link_options.on_event = [wake = wake_] { wake->ring(); };
  auto started = start_ws_client(address, link_options);
  if (started) {
    attach_link(std::move(started->client), std::move(started->events), std::move(started->thread));
  } else {
    write_error_line("[AppCore] WS connect error: " + started.error());
  }

  machine_id_ = get_machine_id();
  emit_event(events::MachineId{machine_id_});

  if (!machine_id_.empty()) {
    auto data_url = make_pairing_data_url(address + "?machine=" + machine_id_);
    if (data_url) emit_event(events::QrCode{std::move(*data_url)});
  }

  if (!machine_id_.empty() && ws_) send_auth();

  emit_event(events::WsStatus{"就绪"});
}

// ---- the pump -------------------------------------------------------------------------------

void AppCore::poll(Pass pass) {
  const auto now = std::chrono::steady_clock::now();
  std::erase_if(background_threads_, [](const WorkerThread& thread) { return thread.finished(); });

  // 1. Sessions that ended by themselves. A notice from a session that was stopped (and perhaps
  // replaced by a new one under the same id) carries an older serial and changes nothing.
  if (exit_rx_) {
    while (auto notice = exit_rx_->try_recv()) {
      auto it = sessions_.find(notice.value->dir_id);
      if (it != sessions_.end() && it->second.serial == notice.value->serial) {
        retire_threads(it->second);
        auto node = sessions_.extract(it);
        publish_inputs();
      }
    }
  }

  // 2. Link events queued at this moment, in arrival order.
  if (ws_events_) {
    std::vector<WsEvent> batch;
    while (auto event = ws_events_->try_recv())
      batch.push_back(std::move(*event.value));
    for (auto& event : batch) {
      if (std::holds_alternative<ws::Connected>(event)) {
        emit_event(events::WsStatus{"connected"});
        if (!machine_id_.empty()) send_auth();
        resend_viewed_screens();
      } else if (std::holds_alternative<ws::Disconnected>(event)) {
        emit_event(events::WsStatus{"disconnected"});
      } else if (auto* message = std::get_if<ws::Message>(&event)) {
        handle_server_message(std::move(message->type), std::move(message->value));
      } else if (auto* error = std::get_if<ws::Error>(&event)) {
        write_error_line("[AppCore] WS error: " + error->text);
      }
    }
  }

  // 3. Output, fed into the canvases; late output of a stopped session is dropped by its serial.
  // A program that writes faster than its canvas takes it in would keep this going for ever with
  // the core's lock held, so one pass feeds for a short time only, and the sessions take turns, a
  // piece each: a quiet session's piece (an echo) goes in on the first turn, whatever another
  // session has waiting. What is left waits in its session's bounded queue, in order, and the next
  // pass follows at once. Once a piece of an answer to the phone's input is in, the pass ends with
  // that round, so that the answer's diff goes out now rather than after the others' turns.
  {
    const auto deadline = std::chrono::steady_clock::now() + kOutputTimePerPass;
    std::size_t fed = 0;
    bool fed_any = true;
    bool cut_short = false;
    while (fed_any && !cut_short) {
      fed_any = false;
      for (auto& [id, session] : sessions_) {
        if (!session.output_rx) continue;
        if (fed >= kOutputBytesPerPassAtLeast && std::chrono::steady_clock::now() >= deadline) {
          cut_short = true;
          break;
        }
        auto item = session.output_rx->try_recv();
        if (!item) continue;
        fed_any = true;
        fed += item.value->text.size();
        if (item.value->serial != session.serial) continue;
        session.canvas.feed(item.value->text);
        session.unsent_output = true;
        if (session.echo_due) cut_short = true;
      }
    }
    if (cut_short) wake_->ring();
  }

  // The link had to drop diffs of these sessions while the service took nothing; now that it has
  // room, their whole screens replace what the phone missed, and later diffs build on that.
  if (ws_) {
    for (const std::string& id : ws_->take_refresh_requests()) {
      auto it = sessions_.find(id);
      if (it == sessions_.end() || !it->second.viewing) continue;  // "view_start" sends it whole anyway
      it->second.unsent_output = false;
      send_to_service(whole_screen_message(id, it->second.canvas, *ws_));
    }
  }

  // 4. The diffs for the phone: once a period for every viewed session that received output, and
  // between periods only for a session that answers the phone's input.
  for (auto& [id, session] : sessions_) {
    if (session.echo_due && *session.echo_due < now) session.echo_due.reset();
    if (!session.unsent_output) continue;
    if (pass == Pass::Between && !session.echo_due) continue;
    session.unsent_output = false;
    if (session.echo_due && --session.echo_diffs_left <= 0) session.echo_due.reset();
    if (!session.viewing) continue;
    auto rows = session.canvas.take_changes();
    if (rows) send_to_service(output_diff_message(id, *rows));
  }
}

void AppCore::resend_viewed_screens() {
  // What was in flight when the last connection ended is lost, and it may have been a piece of a
  // viewed screen: each viewed screen goes whole once, and later diffs build on it.
  if (!ws_) return;
  for (auto& [id, session] : sessions_) {
    if (!session.viewing) continue;
    session.unsent_output = false;
    send_to_service(whole_screen_message(id, session.canvas, *ws_));
  }
}

bool AppCore::take_echo_follow_up() {
  const auto now = std::chrono::steady_clock::now();
  return std::any_of(sessions_.begin(), sessions_.end(),
                     [&](const auto& entry) { return entry.second.echo_due && *entry.second.echo_due >= now; });
}

void AppCore::publish_inputs() {
  std::unordered_map<std::string, Sender<std::string>> senders;
  senders.reserve(sessions_.size());
  for (const auto& [id, session] : sessions_)
    senders.emplace(id, session.pty.input_tx);
  std::optional<std::string> first;
  if (!sessions_.empty()) first = sessions_.begin()->first;
  inputs_->replace(std::move(senders), std::move(first));
}

void AppCore::retire_threads(Session& session) {
  session.pump.request_stop();
  session.pty.thread.request_stop();
  if (session.pump.joinable()) background_threads_.push_back(std::move(session.pump));
  if (session.pty.thread.joinable()) background_threads_.push_back(std::move(session.pty.thread));
}

// ---- sessions -------------------------------------------------------------------------------

Status AppCore::start_project(const std::string& name, std::uint16_t cols, std::uint16_t rows) {
  auto it = std::find_if(config_.projects.begin(), config_.projects.end(),
                         [&](const ProjectDir& project) { return project.name == name; });
  if (it == config_.projects.end()) return Error{"Project not found: " + name};
  ProjectDir project = *it;
  return start_session(project, cols, rows);
}

Status AppCore::start_session(const ProjectDir& project, std::uint16_t cols, std::uint16_t rows) {
  const std::string id = session_id_of(project);
  write_log("[core] start_session id=" + id + " cmd=" + project.command);
  if (sessions_.find(id) != sessions_.end()) return Error{"该项目已在运行"};

  auto [events_tx, events_rx] = bounded_channel<PtyEvent>(kSessionEventCapacity);
  SessionCommand command = session_command_for(project);
  std::optional<std::string> cwd = project.path;
  PtyHandle handle = command.kind == SessionCommand::Kind::Program
                         ? spawn_pty_session(command.text, {}, cwd, cols, rows, std::move(events_tx))
                         : spawn_shell_command(command.text, cwd, cols, rows, std::move(events_tx));

  const SessionSerial serial = next_serial_++;
  auto [output_tx, output_rx] = bounded_channel<SessionOutput>(kSessionOutputCapacity);
  SessionEvents ui_events = session_lanes_ ? session_lanes_(id) : SessionEvents(event_tx_);
  WorkerThread pump = start_output_pump(std::move(events_rx), std::move(ui_events), output_tx, exit_tx_, id, serial,
                                        project, wake_);

  const StreamingMode mode = streaming_mode_of(project);
  write_log("[core] session " + id + " streaming_mode=" + std::string(display_text(mode)));

  auto [entry, added] =
      sessions_.try_emplace(id, project, std::move(handle), mode == StreamingMode::Raw, viewing_, serial);
  entry->second.pump = std::move(pump);
  entry->second.output_tx = std::move(output_tx);
  entry->second.output_rx.emplace(std::move(output_rx));
  publish_inputs();
  emit_event(events::PtyRunning{project});
  send_to_service(pty_status_running_message(project));
  return Ok{};
}

void AppCore::stop_session(const std::string& id) {
  auto node = sessions_.extract(id);
  if (node.empty()) return;
  publish_inputs();
  (void)node.mapped().pty.kill_tx.send(KillRequest{});
  retire_threads(node.mapped());
  send_to_service(pty_status_stopped_message(id));
  emit_event(events::PtyExit{id});
  // The node, and with it the session's channel ends, is released here.
}

void AppCore::stop_project(const std::optional<std::string>& id) {
  if (id) {
    stop_session(*id);
    return;
  }
  std::vector<std::string> ids;
  ids.reserve(sessions_.size());
  for (const auto& entry : sessions_)
    ids.push_back(entry.first);
  for (const auto& each : ids)
    stop_session(each);
}

void AppCore::send_input(const std::optional<std::string>& id, const std::string& text) {
  if (Session* session = session_for(id)) (void)session->pty.input_tx.send(text);
}

Session* AppCore::session_for(const std::optional<std::string>& id) {
  // The first session is the one the registry yields first, as publish_inputs hands it on.
  if (!id) return sessions_.empty() ? nullptr : &sessions_.begin()->second;
  auto it = sessions_.find(*id);
  return it != sessions_.end() ? &it->second : nullptr;
}

void AppCore::resize_session(const std::optional<std::string>& id, std::uint16_t cols, std::uint16_t rows) {
  if (Session* session = session_for(id)) (void)session->pty.resize_tx.send(TerminalSize{cols, rows});
}

std::vector<ProjectDir> AppCore::get_running_projects() const {
  std::vector<ProjectDir> projects;
  projects.reserve(sessions_.size());
  for (const auto& entry : sessions_)
    projects.push_back(entry.second.project);
  return projects;
}

}  // namespace corvel
