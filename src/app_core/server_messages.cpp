// What the core does with the service's messages: sessions started, stopped, typed into and
// resized from the phone, the view of the phone, authentication and the lists the service sends.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app_core/app_core.hpp"
#include "app_core/whole_screen.hpp"
#include "core/log.hpp"
#include "core/messages.hpp"

namespace corvel {
namespace {

constexpr std::uint16_t kDefaultCols = 80;
constexpr std::uint16_t kDefaultStartRows = 24;
constexpr std::uint16_t kDefaultResizeRows = 30;
// How long a session that got the phone's input has its output sent between periods; a program that
// does not echo goes back to the period's pace after this.
constexpr std::chrono::milliseconds kEchoPatience{200};
// How many diffs after the phone's input go out at once: the echo, and the first pieces of the
// program's reply (a shell's error line, then its prompt). A program that floods while typed into
// sends no more than these between its periods.
constexpr int kEchoDiffsPerInput = 4;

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

}  // namespace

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

void AppCore::handle_server_message(std::string type, Json value) {
  const std::string id = text_key(value, "dir_id").value_or(std::string());
  // The session a message addresses: without "dir_id", or with an empty one, the first session.
  const std::optional<std::string> target = id.empty() ? std::nullopt : std::optional<std::string>(id);

  if (type == "stop") {
    if (text_key(value, "source_role") != std::optional<std::string>("phone")) return;
    stop_project(target);
  } else if (type == "input" || type == "relay") {
    std::string data = text_key(value, "data").value_or(std::string());
    if (Session* session = session_for(target)) {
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
    if (Session* session = session_for(target)) (void)session->pty.resize_tx.send(TerminalSize{cols, rows});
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
    write_trace_line("quick_commands from server: " + commands->dump(-1, ' ', false, Json::error_handler_t::replace));
    quick_commands_ = parse_quick_commands(*commands);
    write_trace_line("parsed quick_commands: " + fmt_debug(quick_commands_));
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
  if (Session* session = session_for(id)) session->canvas.set_raw(mode != 1);
  sync_dirs();
  send_to_service(streaming_mode_message(id, mode));
  emit_event(events::ProjectsChanged{});
}

}  // namespace corvel
