#include "core/config.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include "core/log.hpp"
#include "platform/paths.hpp"
#include "util/utf8.hpp"

namespace corvel {
namespace {

// Reads the whole file as UTF-8 text; the error is the system's text.
Result<std::string> read_text_file(const std::filesystem::path& path) {
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec))
    return make_error(std::make_error_code(std::errc::is_a_directory).message());
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(std::error_code(errno, std::generic_category()).message());
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return make_error(std::error_code(errno, std::generic_category()).message());
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  return text;
}

}  // namespace

std::string default_host() {
  return "127.0.0.1";
}

ServerConfig default_server_config() {
  return ServerConfig{default_host(), 8051, std::nullopt};
}

std::vector<std::filesystem::path> config_candidates() {
  std::vector<std::filesystem::path> candidates;
  candidates.emplace_back("./config.yaml");
  candidates.emplace_back("./config.yml");
  if (auto home = platform::user_profile_dir()) {
    std::string joined = home->string();
    if (!joined.empty() && joined.back() != '/') joined += '/';
    candidates.emplace_back(joined + ".tessaly/config.yaml");
  } else {
    candidates.emplace_back("~/.tessaly/config.yaml");
  }
  // A portable folder that is set but empty still names "config.yaml" in the working directory.
  auto portable = platform::env_text("PORTABLE_EXECUTABLE_DIR");
  candidates.push_back(portable ? std::filesystem::path(*portable) / "config.yaml" : std::filesystem::path());
  auto named = platform::env_text("CONFIG_PATH");
  candidates.push_back(named ? std::filesystem::path(*named) : std::filesystem::path());
  return candidates;
}

std::optional<std::uint16_t> parse_port_override(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

void apply_env_overrides(Config& config) {
  if (auto host = platform::env_text("SERVER_HOST")) config.server.host = *host;
  if (auto port = platform::env_text("SERVER_PORT")) {
    if (auto parsed = parse_port_override(*port)) config.server.port = *parsed;
  }
  if (auto url = platform::env_text("SERVER_URL")) config.server.url = *url;
  if (auto check = platform::env_text("UPDATE_CHECK")) config.update_check = *check != "false";
}

Config load_config() {
  Config config;
  for (const auto& candidate : config_candidates()) {
    std::error_code ec;
    if (candidate.empty() || !std::filesystem::exists(candidate, ec)) continue;
    auto text = read_text_file(candidate);
    if (!text) {
      write_error_line("[config] Failed to read " + candidate.string() + ": " + text.error());
    } else if (auto parsed = parse_config(*text)) {
      config = std::move(*parsed);
    } else {
      write_error_line("[config] Failed to parse " + candidate.string());
    }
    break;
  }
  apply_env_overrides(config);
  config.projects = fill_project_ids(std::move(config.projects));
  return config;
}

}  // namespace corvel
