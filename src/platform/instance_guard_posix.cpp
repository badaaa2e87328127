// The guard is a listening Unix socket bound to a name in the abstract namespace: the kernel frees
// the name when the last descriptor of the socket closes, so a process that ends (normally, killed or
// crashed) always lets go of it, and nothing is left on disk. The descriptor is close-on-exec, so
// the session programs the agent starts never keep the guard alive after the agent ends.
//
// Abstract names belong to no user and have no permissions: the user id in the name keeps users
// apart, and a name found taken is checked for its holder's user (the peer's credentials of a
// connection to it), so that another user who listens under this user's name cannot stop the agent.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>

#include "platform/instance_guard.hpp"
#include "platform/system_text.hpp"
#include "platform/unique_fd.hpp"

namespace corvel::platform {
namespace {

// A new Unix stream socket, close-on-exec; invalid when the system refuses one.
UniqueFd unix_socket(int flags = 0) {
  return UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | flags, 0));
}

// The user of the process that listens on the name; nothing when it does not answer (it has bound
// the name and not yet listened, or its queue is full). Never waits: the probe does not block.
std::optional<uid_t> holder_user(const sockaddr_un& address, socklen_t length) {
  UniqueFd probe = unix_socket(SOCK_NONBLOCK);
  if (!probe.valid()) return std::nullopt;
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&address), length) != 0) return std::nullopt;
  ucred peer{};
  socklen_t size = sizeof peer;
  if (::getsockopt(probe.get(), SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0) return std::nullopt;
  return peer.uid;
}

}  // namespace

std::string instance_guard_name(std::string_view base, uid_t uid) {
  return std::string(base) + "-" + std::to_string(uid);
}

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

  UniqueFd guard = unix_socket();
  if (!guard.valid()) return {InstanceGuardState::Unchecked, system_text(errno)};
  if (::bind(guard.get(), reinterpret_cast<const sockaddr*>(&address), length) == 0) {
    // Listening lets a later start ask who holds the name.
    if (::listen(guard.get(), SOMAXCONN) != 0) return {InstanceGuardState::Unchecked, system_text(errno)};
    (void)guard.release();  // deliberately never closed: the guard lasts as long as the process
    return {InstanceGuardState::Acquired, {}};
  }
  const int error = errno;
  if (error != EADDRINUSE) return {InstanceGuardState::Unchecked, system_text(error)};
  // A holder that does not answer is taken for one of ours (maybe one that is just starting): two
  // agents of one user must never run side by side.
  auto holder = holder_user(address, length);
  if (holder && *holder != ::geteuid()) {
    return {InstanceGuardState::Unchecked, "the guard's name is held by user " + std::to_string(*holder)};
  }
  return {InstanceGuardState::AlreadyRunning, {}};
}

InstanceGuardResult acquire_instance_guard() {
  return acquire_instance_guard(instance_guard_name(kSingleInstanceName, ::geteuid()));
}

}  // namespace corvel::platform
