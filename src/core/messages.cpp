#include "core/messages.hpp"

namespace corvel {

Json auth_message(std::string_view machine_id) {
  return Json{{"type", "auth"}, {"machine_id", machine_id}, {"role", "assistant"}};
}

Json dirs_message(const std::vector<ProjectDir>& projects) {
  return Json{{"type", "dirs"}, {"dirs", projects_to_json(projects)}};
}

Json sync_dirs_message(const std::vector<ProjectDir>& projects) {
  return Json{{"type", "sync_dirs"}, {"dirs", projects_to_json(projects)}};
}

Json output_diff_message(std::string_view dir_id, const std::map<std::uint32_t, std::string>& rows) {
  Json by_index = Json::object();
  for (const auto& [index, line] : rows)
    by_index[std::to_string(index)] = line;
  return Json{{"type", "output"}, {"canvas", "diff"}, {"dir_id", dir_id}, {"rows", std::move(by_index)}};
}

Json output_full_message(std::string_view dir_id, const std::vector<std::string>& lines) {
  return Json{{"type", "output"}, {"canvas", "full"}, {"dir_id", dir_id}, {"lines", lines}};
}

Json pty_status_running_message(const ProjectDir& project) {
  return Json{{"type", "pty_status"}, {"status", "running"},        {"dir_id", project.id.value_or("")},
              {"name", project.name}, {"command", project.command}, {"cwd", project.path}};
}

Json pty_status_stopped_message(std::string_view dir_id) {
  return Json{{"type", "pty_status"}, {"status", "stopped"}, {"dir_id", dir_id}};
}

Json resize_message(std::uint16_t cols, std::uint16_t rows) {
  return Json{{"type", "resize"}, {"cols", cols}, {"rows", rows}};
}

Json streaming_mode_message(std::string_view dir_id, std::uint8_t mode) {
  return Json{{"type", "streaming_mode"}, {"dir_id", dir_id}, {"mode", mode}};
}

}  // namespace corvel
