// How a project's session is started: its id, and its command as a bare shell or a line for the shell.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "app_core/app_core.hpp"
#include "util/text.hpp"

namespace corvel {

std::string session_id_of(const ProjectDir& project) {
  return project.id.value_or(std::string());
}

bool is_bare_shell(std::string_view command) {
  static constexpr std::array<std::string_view, 4> kWindowsShells = {"cmd", "cmd.exe", "pwsh.exe", "powershell.exe"};
  static constexpr std::array<std::string_view, 8> kPosixShells = {"sh",  "bash", "dash", "zsh",
                                                                   "ksh", "mksh", "fish", "pwsh"};
  std::string name = fold_ascii_case(trim_unicode_space(command));
  if (std::find(kWindowsShells.begin(), kWindowsShells.end(), name) != kWindowsShells.end()) return true;
  std::string_view base = name;
  if (!base.empty() && base.front() == '/') base = base.substr(base.rfind('/') + 1);
  return std::find(kPosixShells.begin(), kPosixShells.end(), base) != kPosixShells.end();
}

SessionCommand session_command_for(const ProjectDir& project) {
  if (is_bare_shell(project.command)) return {SessionCommand::Kind::Program, project.command};
  std::string line = project.command;
  if (project.args) {
    line += ' ';
    line += *project.args;
  }
  return {SessionCommand::Kind::ShellLine, std::move(line)};
}

}  // namespace corvel
