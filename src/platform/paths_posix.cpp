#include <cstdlib>
#include <system_error>

#include "platform/paths.hpp"
#include "util/utf8.hpp"

namespace corvel::platform {

std::optional<std::string> env_text(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  std::string value(raw);
  if (!is_valid_utf8(value)) return std::nullopt;
  return value;
}

std::optional<std::filesystem::path> executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::optional<std::filesystem::path> executable_dir() {
  auto path = executable_path();
  if (!path || !path->has_parent_path()) return std::nullopt;
  return path->parent_path();
}

std::optional<std::filesystem::path> app_data_dir() {
  if (auto appdata = env_text("APPDATA")) return std::filesystem::path(*appdata);
  if (auto xdg = env_text("XDG_DATA_HOME"); xdg && !xdg->empty()) return std::filesystem::path(*xdg);
  if (auto home = env_text("HOME"); home && !home->empty()) return std::filesystem::path(*home) / ".local" / "share";
  return std::nullopt;
}

std::optional<std::filesystem::path> user_profile_dir() {
  if (auto profile = env_text("USERPROFILE")) return std::filesystem::path(*profile);
  if (auto home = env_text("HOME")) return std::filesystem::path(*home);
  return std::nullopt;
}

std::filesystem::path temp_dir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return "/tmp";
  return dir;
}

}  // namespace corvel::platform
