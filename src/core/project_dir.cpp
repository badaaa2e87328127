#include "core/project_dir.hpp"

#include <cstdio>
#include <unordered_map>

namespace corvel {
namespace {

Error invalid_type(const Json& value, std::string_view expected) {
  return make_error("invalid type: " + describe_json_value(value) + ", expected " + std::string(expected));
}

Result<std::string> read_text(const Json& value) {
  if (!value.is_string()) return invalid_type(value, "a string");
  return value.get<std::string>();
}

Result<std::optional<std::string>> read_optional_text(const Json& value) {
  if (value.is_null()) return std::optional<std::string>{};
  auto text = read_text(value);
  if (!text) return make_error(text.error());
  return std::optional<std::string>(std::move(*text));
}

Result<std::uint8_t> read_mode(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > 255) return make_error("invalid value: integer `" + value.dump() + "`, expected u8");
    return static_cast<std::uint8_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > 255) return make_error("invalid value: integer `" + value.dump() + "`, expected u8");
    return static_cast<std::uint8_t>(n);
  }
  return invalid_type(value, "u8");
}

Result<ProjectDir> project_from_object(const Json& object) {
  ProjectDir project;
  // Optional fields first, then the required ones, each with its own missing-key text.
  if (auto it = object.find("id"); it != object.end()) {
    auto id = read_optional_text(*it);
    if (!id) return make_error(id.error());
    project.id = std::move(*id);
  }
  for (auto [key, field] :
       {std::pair{"name", &project.name}, std::pair{"path", &project.path}, std::pair{"command", &project.command}}) {
    auto it = object.find(key);
    if (it == object.end()) return make_error(std::string("missing field `") + key + "`");
    auto text = read_text(*it);
    if (!text) return make_error(text.error());
    *field = std::move(*text);
  }
  if (auto it = object.find("args"); it != object.end()) {
    auto args = read_optional_text(*it);
    if (!args) return make_error(args.error());
    project.args = std::move(*args);
  }
  if (auto it = object.find("streaming_mode"); it != object.end()) {
    auto mode = read_mode(*it);
    if (!mode) return make_error(mode.error());
    project.streaming_mode = *mode;
  }
  return project;
}

Result<ProjectDir> project_from_array(const Json& array) {
  const std::size_t size = array.size();
  if (size < 5) {
    return make_error("invalid length " + std::to_string(size) + ", expected struct ProjectDir with 6 elements");
  }
  if (size > 6) return make_error("invalid length " + std::to_string(size) + ", expected fewer elements in array");
  ProjectDir project;
  auto id = read_optional_text(array[0]);
  if (!id) return make_error(id.error());
  project.id = std::move(*id);
  std::string* texts[] = {&project.name, &project.path, &project.command};
  for (std::size_t i = 0; i < 3; ++i) {
    auto text = read_text(array[i + 1]);
    if (!text) return make_error(text.error());
    *texts[i] = std::move(*text);
  }
  auto args = read_optional_text(array[4]);
  if (!args) return make_error(args.error());
  project.args = std::move(*args);
  if (size == 6) {
    auto mode = read_mode(array[5]);
    if (!mode) return make_error(mode.error());
    project.streaming_mode = *mode;
  }
  return project;
}

std::string text_or_empty(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

}  // namespace

std::string make_project_id(std::string_view name, std::string_view path) {
  // A 31-multiplier string hash in wrapping 32-bit arithmetic; unsigned arithmetic gives the same
  // bits as the signed wrap without undefined behaviour.
  std::uint32_t h = 0;
  auto add = [&h](std::string_view bytes) {
    for (unsigned char b : bytes)
      h = h * 31u + b;
  };
  add(name);
  add(":");
  add(path);
  // Absolute value with wrapping: the negation of the minimum is the minimum again.
  if (h & 0x80000000u) h = 0u - h;
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08x", h);
  return buffer;
}

std::vector<ProjectDir> fill_project_ids(std::vector<ProjectDir> projects) {
  for (auto& project : projects) {
    if (!project.id) project.id = make_project_id(project.name, project.path);
  }
  return projects;
}

const ProjectDir* find_project_by_id(const std::vector<ProjectDir>& projects, std::string_view id) {
  for (const auto& project : projects) {
    if (project.id && *project.id == id) return &project;
  }
  return nullptr;
}

ProjectDir* find_project_by_id(std::vector<ProjectDir>& projects, std::string_view id) {
  for (auto& project : projects) {
    if (project.id && *project.id == id) return &project;
  }
  return nullptr;
}

OrderedJson project_to_record(const ProjectDir& project) {
  OrderedJson record = OrderedJson::object();
  if (project.id) record["id"] = *project.id;
  record["name"] = project.name;
  record["path"] = project.path;
  record["command"] = project.command;
  if (project.args) record["args"] = *project.args;
  record["streaming_mode"] = project.streaming_mode;
  return record;
}

Result<ProjectDir> project_from_record(const Json& value) {
  if (value.is_object()) return project_from_object(value);
  if (value.is_array()) return project_from_array(value);
  return invalid_type(value, "struct ProjectDir");
}

Json projects_to_json(const std::vector<ProjectDir>& projects) {
  Json array = Json::array();
  for (const auto& project : projects) {
    array.push_back(Json{{"id", project.id ? Json(*project.id) : Json(nullptr)},
                         {"name", project.name},
                         {"path", project.path},
                         {"command", project.command},
                         {"streaming_mode", project.streaming_mode}});
  }
  return array;
}

std::vector<ProjectDir> projects_from_server(const Json& array, const std::vector<ProjectDir>& local) {
  std::vector<ProjectDir> result;
  if (!array.is_array()) return result;

  // A later local project with the same id wins, as the fallbacks come from the last one listed.
  std::unordered_map<std::string, const ProjectDir*> known_by_id;
  for (const auto& project : local) {
    if (project.id) known_by_id[*project.id] = &project;
  }

  static const Json kNoKeys = Json::object();
  for (const auto& element : array) {
    const Json& entry = element.is_object() ? element : kNoKeys;
    ProjectDir project;
    const ProjectDir* known = nullptr;
    if (auto it = entry.find("id"); it != entry.end() && it->is_string()) {
      project.id = it->get<std::string>();
      if (auto found = known_by_id.find(*project.id); found != known_by_id.end()) known = found->second;
    }
    project.name = text_or_empty(entry, "name");
    project.path = text_or_empty(entry, "path");
    project.command = text_or_empty(entry, "command");
    if (auto it = entry.find("args"); it != entry.end() && it->is_string()) {
      project.args = it->get<std::string>();
    } else if (known != nullptr) {
      project.args = known->args;
    }
    auto mode = entry.find("streaming_mode");
    bool whole_non_negative = mode != entry.end() && (mode->is_number_unsigned() ||
                                                      (mode->is_number_integer() && mode->get<std::int64_t>() >= 0));
    if (whole_non_negative) {
      bool zero = mode->is_number_unsigned() ? mode->get<std::uint64_t>() == 0 : mode->get<std::int64_t>() == 0;
      project.streaming_mode = zero ? 0 : 1;
    } else if (known != nullptr) {
      project.streaming_mode = known->streaming_mode;
    }
    result.push_back(std::move(project));
  }
  return result;
}

}  // namespace corvel
