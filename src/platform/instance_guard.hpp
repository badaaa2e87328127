#pragma once
// The single-instance guard: one running agent per machine. The first process to take the guard
// holds it until it ends, however it ends; programs it starts do not inherit it.
//
// Thread safety: callable from any thread; meant to be called once, first thing in the process.

#include <string>
#include <string_view>

namespace corvel::platform {

// The machine-wide name of the agent's guard.
inline constexpr std::string_view kSingleInstanceName = "quindle-assistant-mutex";

enum class InstanceGuardState {
  Acquired,        // this process holds the guard now
  AlreadyRunning,  // another live process holds it
  Unchecked,       // the system could not tell; go on without a guard
};

struct InstanceGuardResult {
  InstanceGuardState state = InstanceGuardState::Unchecked;
  std::string error;  // the system's text when Unchecked
};

// Takes the guard named `name`, held until the process ends (nothing releases it earlier).
InstanceGuardResult acquire_instance_guard(std::string_view name = kSingleInstanceName);

}  // namespace corvel::platform
