#include "platform/system_text.hpp"

#include <system_error>

namespace corvel::platform {

std::string system_text(int error_number) {
  // The generic category rather than strerror: thread-safe, and the same text on every platform.
  return std::error_code(error_number, std::generic_category()).message();
}

}  // namespace corvel::platform
