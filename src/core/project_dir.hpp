#pragma once
// A registered project: one command-line program with its working directory.

#include <cstdint>
#include <optional>
#include <string>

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

}  // namespace corvel
