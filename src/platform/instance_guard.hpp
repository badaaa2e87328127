#pragma once
// The single-instance guard: one running agent per user. The first process of a user to take the
// guard holds it until it ends, however it ends; programs it starts do not inherit it. Another
// user's agent, or another user holding this user's name, does not stop it.
//
// Thread safety: callable from any thread; meant to be called once, first thing in the process.

#include <sys/types.h>
#include <string>
#include <string_view>

namespace corvel::platform {

// The base of the guard's name; each user's guard adds the user's id to it.
inline constexpr std::string_view kSingleInstanceName = "quindle-assistant-mutex";

enum class InstanceGuardState {
  Acquired,        // this process holds the guard now
  AlreadyRunning,  // another live process of this user holds it
  Unchecked,       // the system could not tell, or the name is held by another user; go on without a guard
};

struct InstanceGuardResult {
  InstanceGuardState state = InstanceGuardState::Unchecked;
  std::string error;  // the reason when Unchecked
};

// The guard's name for the user `uid`: "<base>-<uid>".
std::string instance_guard_name(std::string_view base, uid_t uid);

// Takes the guard named `name`, held until the process ends (nothing releases it earlier). A name
// held by a process of another user counts as free of this user's agents: Unchecked.
InstanceGuardResult acquire_instance_guard(std::string_view name);

// Takes this user's guard (kSingleInstanceName with the effective user id).
InstanceGuardResult acquire_instance_guard();

}  // namespace corvel::platform
