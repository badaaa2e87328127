#pragma once
// The configuration file's record, its defaults and its loading.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_dir.hpp"
#include "util/result.hpp"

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

// The service host used when the file names none.
std::string default_host();

// The server section used when the file has none.
ServerConfig default_server_config();

// Finds, reads and checks the configuration file, applies the environment overrides and gives every
// project an id. Never fails: a missing or bad file yields the defaults (with the overrides).
Config load_config();

// Parses the text of a configuration file. Any broken rule rejects the whole text; projects keep
// the ids the file gives (none are made here).
Result<Config> parse_config(std::string_view text);

// The five places searched, in order; empty paths for candidates that are not set.
std::vector<std::filesystem::path> config_candidates();

// Applies SERVER_HOST, SERVER_PORT, SERVER_URL and UPDATE_CHECK from the environment.
void apply_env_overrides(Config& config);

// A port as SERVER_PORT gives it: optional "+", decimal digits, at most 65535.
std::optional<std::uint16_t> parse_port_override(std::string_view text);

}  // namespace corvel
