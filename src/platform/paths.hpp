#pragma once
// Where things live on this machine: environment, the running executable, per-user folders.
// One backend per platform (paths_posix.cpp here); callers never look at the OS themselves.

#include <filesystem>
#include <optional>
#include <string>

namespace corvel::platform {

// The variable's value when it is set and is valid UTF-8.
std::optional<std::string> env_text(const char* name);

// Full path of the running executable, when it can be found.
std::optional<std::filesystem::path> executable_path();

// The folder that holds the running executable (its full path without the last component), when
// that can be found.
std::optional<std::filesystem::path> executable_dir();

// The per-user application data folder (APPDATA where set; XDG_DATA_HOME; $HOME/.local/share).
std::optional<std::filesystem::path> app_data_dir();

// The user's home folder (USERPROFILE where set, else HOME).
std::optional<std::filesystem::path> user_profile_dir();

// The folder for temporary files.
std::filesystem::path temp_dir();

}  // namespace corvel::platform
