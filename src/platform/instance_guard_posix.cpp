// The guard is a Unix socket bound to a name in the abstract namespace: the kernel frees the name
// when the last descriptor of the socket closes, so a process that ends (normally, killed or
// crashed) always lets go of it, and nothing is left on disk. The descriptor is close-on-exec, so
// the session programs the agent starts never keep the guard alive after the agent ends.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>

#include "platform/instance_guard.hpp"

namespace corvel::platform {

InstanceGuardResult acquire_instance_guard(std::string_view name) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A leading NUL selects the abstract namespace; the name is not NUL-terminated there.
  if (name.empty() || name.size() + 1 > sizeof(address.sun_path)) {
    return {InstanceGuardState::Unchecked, "instance guard name of unusable length"};
  }
  address.sun_path[0] = '\0';
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());

  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {InstanceGuardState::Unchecked, std::strerror(errno)};
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    // Deliberately never closed: the guard lasts as long as the process.
    return {InstanceGuardState::Acquired, {}};
  }
  int error = errno;
  ::close(fd);
  if (error == EADDRINUSE) return {InstanceGuardState::AlreadyRunning, {}};
  return {InstanceGuardState::Unchecked, std::strerror(error)};
}

}  // namespace corvel::platform
