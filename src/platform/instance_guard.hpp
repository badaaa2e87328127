#pragma once
// The single-instance guard: one running agent per user. The first process of a user to take the
// guard holds it until it ends, however it ends; programs it starts do not inherit it. Nothing
// another user can make (a file, a folder, a link, a socket name) stops this user's agent.
//
// Thread safety: callable from any thread; meant to be called once, first thing in the process.

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace corvel::platform {

// The base of the guard's name; each user's guard adds the user's id to it.
inline constexpr std::string_view kSingleInstanceName = "quindle-assistant-mutex";

enum class InstanceGuardState {
  Acquired,        // this process holds the guard now
  AlreadyRunning,  // another live process of this user holds it
  Unchecked,       // the system could not tell, or there is no folder of the user's own to hold it; go on
};

struct InstanceGuardResult {
  InstanceGuardState state = InstanceGuardState::Unchecked;
  std::string error;  // the reason when Unchecked
};

// The guard's name for the user `uid`: "<base>-<uid>".
std::string instance_guard_name(std::string_view base, uid_t uid);

// Takes the guard held in the lock file `<name>.lock` inside `folder`, held until the process ends
// (nothing releases it earlier). The folder must be this user's, and nobody else may change it
// (`privacy` says whether others may look in); otherwise: Unchecked.
InstanceGuardResult acquire_instance_guard(const std::filesystem::path& folder, std::string_view name,
                                           Privacy privacy = Privacy::OwnerOnly);

// Takes this user's guard (kSingleInstanceName with the effective user id): in XDG_RUNTIME_DIR when
// that is this user's and closed to others (mode 0700), else in the agent's data folder (the
// "Corvel" folder of the application data folder, where the log lives) when nobody else may change it.
InstanceGuardResult acquire_instance_guard();

}  // namespace corvel::platform
