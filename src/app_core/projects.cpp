// The project list as the window edits it: add, change and delete by name; each change goes to the
// service as the whole list ("sync_dirs") and to the page as "projects:changed".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

#include "app_core/app_core.hpp"
#include "core/messages.hpp"

namespace corvel {
namespace {

constexpr std::size_t kMaxProjects = 10;

}  // namespace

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
    if (Session* session = session_for(*it->id)) session->canvas.set_raw(it->streaming_mode != 1);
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
