#include "app_core/app_core.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <iostream>
#include <limits>
#include <utility>

#include "core/log.hpp"
#include "core/machine_id.hpp"
#include "core/messages.hpp"
#include "link/ws_link.hpp"
#include "pairing/pairing_qr.hpp"
#include "updater/startup_check.hpp"
#include "util/build_info.hpp"
#include "util/text.hpp"

namespace corvel {
namespace {

constexpr std::size_t kMaxProjects = 10;
constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultStartRows = 24;
constexpr std::uint16_t kDefaultResizeRows = 30;
// How long one pass may feed output into the canvases with the core's lock held; what is left
// waits for the next pass, which follows at once.
// It feeds this much at least, however slow the machine, so that a pass always gets on.
constexpr std::chrono::microseconds kOutputTimePerPass{2000};
constexpr std::size_t kOutputBytesPerPassAtLeast = 256 * 1024;
// How long a session that got the phone's input has its output sent between periods; a program that
// does not echo goes back to the period's pace after this.
constexpr std::chrono::milliseconds kEchoPatience{200};
// How many diffs after the phone's input go out at once: the echo, and the first pieces of the
// program's reply (a shell's error line, then its prompt). A program that floods while typed into
// sends no more than these between its periods.
constexpr int kEchoDiffsPerInput = 4;

// Writes one diagnostic line to standard error; a failing stream never reaches the caller.
void print_error_line(std::string_view line) {
  try {
    std::cerr << line << '\n';
    std::cerr.flush();
  } catch (...) {
  }
}

// A key of an object message whose value is a JSON string; anything else counts as absent.
std::optional<std::string> text_key(const Json& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A key whose value is a non-negative whole number written without fraction or exponent.
std::optional<std::uint64_t> count_key(const Json& message, const char* key) {
  if (!message.is_object()) return std::nullopt;
  auto it = message.find(key);
  if (it == message.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  const auto value = it->get<std::int64_t>();
  if (value < 0) return std::nullopt;
  return static_cast<std::uint64_t>(value);
}

// Columns and rows keep the low 16 bits of the number, as the service's peers expect.
std::uint16_t size_key(const Json& message, const char* key, std::uint16_t fallback) {
  auto value = count_key(message, key);
  return value ? static_cast<std::uint16_t>(*value & 0xFFFFu) : fallback;
}

const Json* array_key(const Json& message, const char* key) {
  if (!message.is_object()) return nullptr;
  auto it = message.find(key);
  if (it == message.end() || !it->is_array()) return nullptr;
  return &*it;
}

std::string session_id_of(const ProjectDir& project) {
  return project.id.value_or(std::string());
}

// A session's whole screen for the phone ("output" "full"); its later diffs build on it. The link
// can never send a message larger than its bound, so a larger screen has its longest lines cut.
Json whole_screen_message(const std::string& id, TerminalCanvas& canvas, const WsClient& link) {
  auto lines = canvas.snapshot();
  canvas.mark_all_sent();
  return output_full_message_within(id, lines, link.outgoing_limit());
}

}  // namespace

// ---- free helpers ---------------------------------------------------------------------------

StreamingMode streaming_mode_of(const ProjectDir& project) {
  return project.streaming_mode == 1 ? StreamingMode::Optimized : StreamingMode::Raw;
}

std::string_view display_text(StreamingMode mode) {
  return mode == StreamingMode::Optimized ? "Optimized" : "Raw";
}

bool is_bare_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 4> kWindowsShells = {"cmd", "cmd.exe", "pwsh.exe", "powershell.exe"};
  static constexpr std::array<std::string_view, 8> kPosixShells = {"sh",  "bash", "dash", "zsh",
                                                                   "ksh", "mksh", "fish", "pwsh"};
  std::string name = fold_ascii_case(trim_unicode_space(command));
  if (std::find(kWindowsShells.begin(), kWindowsShells.end(), name) != kWindowsShells.end()) return true;
  std::string_view base = name;
  if (!base.empty() && base.front() == '/') base = base.substr(base.rfind('/') + 1);
  return std::find(kPosixShells.begin(), kPosixShells.end(), base) != kPosixShells.end();
}

SessionCommand session_command_for(const ProjectDir& project) {
  if (is_bare_shell(project.command)) return {SessionCommand::Kind::Program, project.command};
  std::string line = project.command;
  if (project.args) {
    line += ' ';
    line += *project.args;
  }
  return {SessionCommand::Kind::ShellLine, std::move(line)};
}

ProjectDir project_from_start_message(const std::string& id, const Json& message, const std::string& command) {
  ProjectDir project;
  project.id = id;
  project.name = text_key(message, "name").value_or(command);
  project.path = text_key(message, "cwd").value_or(std::string());
  project.command = command;
  project.args = std::nullopt;
  project.streaming_mode = 0;
  return project;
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
    print_error_line("[AppCore] WS connect error: " + started.error());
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
        print_error_line("[AppCore] WS error: " + error->text);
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

// ---- server messages ------------------------------------------------------------------------

Session* AppCore::target_session(const std::string& id) {
  if (id.empty()) return first_session();
  auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

void AppCore::handle_server_message(std::string type, Json value) {
  const std::string id = text_key(value, "dir_id").value_or(std::string());

  if (type == "stop") {
    if (text_key(value, "source_role") != std::optional<std::string>("phone")) return;
    stop_project(id.empty() ? std::nullopt : std::optional<std::string>(id));
  } else if (type == "input" || type == "relay") {
    std::string data = text_key(value, "data").value_or(std::string());
    if (Session* session = target_session(id)) {
      (void)session->pty.input_tx.send(std::move(data));
      session->echo_due = std::chrono::steady_clock::now() + kEchoPatience;
      session->echo_diffs_left = kEchoDiffsPerInput;
    }
  } else if (type == "start") {
    auto command = text_key(value, "command");
    if (!command) return;
    const ProjectDir* known = id.empty() ? nullptr : find_project_by_id(config_.projects, id);
    ProjectDir project = known ? *known : project_from_start_message(id, value, *command);
    std::uint16_t cols = size_key(value, "cols", kDefaultCols);
    std::uint16_t rows = size_key(value, "rows", kDefaultStartRows);
    auto started = start_session(project, cols, rows);
    if (!started) write_log("[core] remote start_session err: " + started.error());
  } else if (type == "resize") {
    std::uint16_t cols = size_key(value, "cols", kDefaultCols);
    std::uint16_t rows = size_key(value, "rows", kDefaultResizeRows);
    if (Session* session = target_session(id)) (void)session->pty.resize_tx.send(TerminalSize{cols, rows});
  } else if (type == "auth_ok") {
    handle_auth_ok(value);
  } else if (type == "bind_ok") {
    if (!machine_id_.empty()) send_auth();
  } else if (type == "list_dirs") {
    send_to_service(dirs_message(config_.projects));
  } else if (type == "view_start") {
    handle_view_start();
  } else if (type == "view_stop") {
    viewing_ = false;
    for (auto& [session_id, session] : sessions_)
      session.viewing = false;
  } else if (type == "auth_error") {
    emit_event(events::WsAuthError{});
  } else if (type == "quick_commands") {
    if (const Json* commands = array_key(value, "commands")) {
      quick_commands_ = parse_quick_commands(*commands);
      emit_event(events::QuickCommands{quick_commands_});
    }
  } else if (type == "set_streaming_mode") {
    handle_set_streaming_mode(id, value);
  }
}

void AppCore::handle_auth_ok(const Json& value) {
  if (const Json* commands = array_key(value, "quick_commands")) {
    print_error_line(std::string(kTraceTag) +
                     "quick_commands from server: " + commands->dump(-1, ' ', false, Json::error_handler_t::replace));
    quick_commands_ = parse_quick_commands(*commands);
    print_error_line(std::string(kTraceTag) + "parsed quick_commands: " + fmt_debug(quick_commands_));
    emit_event(events::QuickCommands{quick_commands_});
  }

  const Json* dirs = array_key(value, "project_dirs");
  if (dirs && !dirs->empty()) {
    config_.projects = fill_project_ids(projects_from_server(*dirs, config_.projects));
    emit_event(events::ProjectsChanged{});
  } else {
    config_.projects = fill_project_ids(config_.projects);
  }

  sync_dirs();
  emit_event(events::WsAuthenticated{value});
}

void AppCore::handle_view_start() {
  viewing_ = true;
  std::vector<Json> messages;
  for (const auto& project : config_.projects) {
    if (project.id) messages.push_back(streaming_mode_message(*project.id, project.streaming_mode));
  }
  for (auto& [session_id, session] : sessions_) {
    session.viewing = true;
    messages.push_back(pty_status_running_message(session.project));
    if (!ws_ || (session.canvas.line_count() == 0 && session.canvas.pending().empty())) {
      session.canvas.mark_all_sent();  // nothing to show, or nobody to show it to
    } else {
      messages.push_back(whole_screen_message(session_id, session.canvas, *ws_));
    }
  }
  for (const auto& message : messages)
    send_to_service(message);
}

void AppCore::handle_set_streaming_mode(const std::string& id, const Json& value) {
  const std::uint8_t mode = count_key(value, "mode") == std::optional<std::uint64_t>(1) ? 1 : 0;
  ProjectDir* project = find_project_by_id(config_.projects, id);
  if (!project) return;
  project->streaming_mode = mode;
  if (auto it = sessions_.find(id); it != sessions_.end()) it->second.canvas.set_raw(mode != 1);
  sync_dirs();
  send_to_service(streaming_mode_message(id, mode));
  emit_event(events::ProjectsChanged{});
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

Session* AppCore::first_session() {
  return sessions_.empty() ? nullptr : &sessions_.begin()->second;
}

Session* AppCore::session_for(const std::optional<std::string>& id) {
  if (!id) return first_session();
  auto it = sessions_.find(*id);
  return it != sessions_.end() ? &it->second : nullptr;
}

void AppCore::resize_first_session(std::uint16_t cols, std::uint16_t rows) {
  if (Session* session = first_session()) (void)session->pty.resize_tx.send(TerminalSize{cols, rows});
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

// ---- projects -------------------------------------------------------------------------------

Result<bool> AppCore::add_project(ProjectDir project) {
  if (config_.projects.size() >= kMaxProjects) return Error{"项目目录最多 10 个"};
  auto same_name = [&](const ProjectDir& each) { return each.name == project.name; };
  if (std::any_of(config_.projects.begin(), config_.projects.end(), same_name)) return false;
  if (!project.id) project.id = make_project_id(project.name, project.path);
  config_.projects.push_back(std::move(project));
  sync_dirs();
  emit_event(events::ProjectsChanged{});
  return true;
}

bool AppCore::update_project(const std::string& name, ProjectDir project) {
  auto it = std::find_if(config_.projects.begin(), config_.projects.end(),
                         [&](const ProjectDir& each) { return each.name == name; });
  if (it == config_.projects.end()) return false;
  const std::uint8_t old_mode = it->streaming_mode;
  project.id = it->id;
  *it = std::move(project);
  sync_dirs();
  if (old_mode != it->streaming_mode && it->id) {
    if (auto session = sessions_.find(*it->id); session != sessions_.end()) {
      session->second.canvas.set_raw(it->streaming_mode != 1);
    }
    send_to_service(streaming_mode_message(*it->id, it->streaming_mode));
  }
  emit_event(events::ProjectsChanged{});
  return true;
}

bool AppCore::delete_project(const std::string& name) {
  auto it = std::find_if(config_.projects.begin(), config_.projects.end(),
                         [&](const ProjectDir& each) { return each.name == name; });
  if (it == config_.projects.end()) return false;
  const auto index = static_cast<std::size_t>(it - config_.projects.begin());
  stop_session(session_id_of(*it));
  config_.projects.erase(config_.projects.begin() + static_cast<std::ptrdiff_t>(index));
  sync_dirs();
  emit_event(events::ProjectsChanged{});
  return true;
}

void AppCore::sync_dirs() {
  send_to_service(sync_dirs_message(config_.projects));
}

}  // namespace corvel
