#pragma once
// What the machine says about itself: its host name and its network hardware.
// One backend per platform (system_info_posix.cpp here).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvel::platform {

// A network interface that is connected and has a hardware address.
struct NetworkInterface {
  std::string name;  // the name the system shows for the interface
  std::array<std::uint8_t, 6> hardware_address{};
};

// The machine's DNS host name, or nothing when the system cannot tell.
std::optional<std::string> host_name();

// The interfaces that are up and running and have a 6-byte hardware address, in no defined order.
std::vector<NetworkInterface> network_interfaces();

}  // namespace corvel::platform
