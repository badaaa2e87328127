#pragma once
// Starting a program that outlives the agent. One backend per platform (detached_process_posix.cpp
// here).
//
// Thread safety: keeps no state; callable from any thread.

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace corvel::platform {

// Starts `program` (a full path, not looked up) with `args` in a session of its own, so that it
// keeps running when the agent ends, and does not wait for it. It inherits the standard input,
// output and error and the environment, and none of the agent's other descriptors. Meant for a
// caller that ends soon after: until then the started process stays the caller's child. Errors carry
// the system's text for a program that cannot be started.
Status start_detached_process(const std::filesystem::path& program, const std::vector<std::string>& args);

}  // namespace corvel::platform
