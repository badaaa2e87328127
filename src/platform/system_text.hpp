#pragma once
// The operating system's own text for an error number, as every backend reports it to its callers.
//
// Thread safety: callable from any thread (not from a signal handler: it allocates).

#include <string>

namespace corvel::platform {

// The system's message for `error_number` (an errno value), e.g. "No such file or directory".
std::string system_text(int error_number);

}  // namespace corvel::platform
