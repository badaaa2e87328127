// The guard is an exclusive flock on a lock file in a folder only this user can change: the kernel
// drops the lock when the last descriptor of the open file goes, so a process that ends (normally,
// killed or crashed) always lets go of it. The descriptor is close-on-exec, so the session programs
// the agent starts never keep the guard alive after the agent ends, and the guardian closes its copy
// at once. The file itself stays; only the lock on it counts.
//
// Nobody else can make or change anything in the folder, and the file is opened without following a
// link, so another user has no name to take first and no file to hold locked.
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "platform/instance_guard.hpp"
#include "platform/paths.hpp"
#include "platform/system_text.hpp"
#include "platform/unique_fd.hpp"

namespace corvel::platform {

std::string instance_guard_name(std::string_view base, uid_t uid) {
  return std::string(base) + "-" + std::to_string(uid);
}

InstanceGuardResult acquire_instance_guard(const std::filesystem::path& folder, std::string_view name,
                                           Privacy privacy) {
  auto dir = PrivateDir::open(folder, privacy);
  if (!dir) return {InstanceGuardState::Unchecked, "the folder " + folder.string() + " " + dir.error()};
  auto file = dir->open_own_file(std::string(name) + ".lock");
  if (!file) return {InstanceGuardState::Unchecked, "the lock file in " + folder.string() + ": " + file.error()};
  int locked = 0;
  do {
    locked = ::flock(file->get(), LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    if (errno == EWOULDBLOCK) return {InstanceGuardState::AlreadyRunning, {}};
    return {InstanceGuardState::Unchecked, system_text(errno)};
  }
  (void)file->release();  // deliberately never closed: the guard lasts as long as the process
  return {InstanceGuardState::Acquired, {}};
}

InstanceGuardResult acquire_instance_guard() {
  const std::string name = instance_guard_name(kSingleInstanceName, ::geteuid());
  std::string reasons;
  if (auto runtime = env_text("XDG_RUNTIME_DIR"); runtime && !runtime->empty()) {
    auto taken = acquire_instance_guard(*runtime, name);
    if (taken.state != InstanceGuardState::Unchecked) return taken;
    reasons = taken.error + "; ";
  }
  if (auto data = app_data_dir()) {
    // The agent's own folder, as the log makes it (the log's line may not have been written yet).
    const std::filesystem::path folder = *data / "Corvel";
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    auto taken = acquire_instance_guard(folder, name, Privacy::OthersMayRead);
    if (taken.state != InstanceGuardState::Unchecked) return taken;
    return {InstanceGuardState::Unchecked, reasons + taken.error};
  }
  return {InstanceGuardState::Unchecked, reasons + "no application data folder"};
}

}  // namespace corvel::platform
