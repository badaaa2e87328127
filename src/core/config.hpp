#pragma once
// The configuration file's record, its defaults and its loading.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/project_dir.hpp"

namespace corvel {

struct ServerConfig {
  std::string host = "127.0.0.1";
  std::uint16_t port = 8051;
  std::optional<std::string> url;  // the complete WebSocket address; host and port unused when set

  bool operator==(const ServerConfig&) const = default;
};

struct Config {
  ServerConfig server;
  std::vector<ProjectDir> projects;
  bool update_check = true;

  bool operator==(const Config&) const = default;
};

// Finds, reads and checks the configuration file, applies the environment overrides and gives every
// project an id. Never fails: a missing or bad file yields the defaults (with the overrides).
Config load_config();

}  // namespace corvel
