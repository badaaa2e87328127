#include <unistd.h>

#include <utility>

#include "platform/unique_fd.hpp"

namespace corvel::platform {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace corvel::platform
