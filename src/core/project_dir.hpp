#pragma once
// A registered project: one command-line program with its working directory.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/wire.hpp"
#include "util/result.hpp"

namespace corvel {

struct ProjectDir {
  std::optional<std::string> id;  // the "dir_id" towards sessions, the service and the phone
  std::string name;               // how the window addresses the project
  std::string path;               // working directory
  std::string command;
  std::optional<std::string> args;  // appended to the command after one blank
  std::uint8_t streaming_mode = 0;  // 1: Optimized, anything else: Raw

  bool operator==(const ProjectDir&) const = default;
};

// The id made from a name and a path: 8 lower-case hexadecimal digits.
std::string make_project_id(std::string_view name, std::string_view path);

// A copy in which every project without an id gets make_project_id; present ids (even empty) stay.
std::vector<ProjectDir> fill_project_ids(std::vector<ProjectDir> projects);

// The first project whose id is present and equal to `id`.
const ProjectDir* find_project_by_id(const std::vector<ProjectDir>& projects, std::string_view id);
ProjectDir* find_project_by_id(std::vector<ProjectDir>& projects, std::string_view id);

// The record as the page receives it, fields in declaration order; "id" and "args" only when present.
OrderedJson project_to_record(const ProjectDir& project);

// Reads a record that the page sent (object or array form). Strict: the error text names the key or
// the expected type.
Result<ProjectDir> project_from_record(const Json& value);

// The service form of a list: one object per project with "command", "id" (null when absent),
// "name", "path", "streaming_mode"; never "args".
Json projects_to_json(const std::vector<ProjectDir>& projects);

// The service's list after authentication, read leniently; missing "args" and mistyped
// "streaming_mode" fall back to the local project of the same id. Never fails.
std::vector<ProjectDir> projects_from_server(const Json& array, const std::vector<ProjectDir>& local);

}  // namespace corvel
