#include "platform/system_info.hpp"

#include <gtest/gtest.h>
#include <net/if.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace {

TEST(SystemInfo, HostNameIsTheKernelsName) {
  char expected[256] = {};
  ASSERT_EQ(::gethostname(expected, sizeof expected - 1), 0);
  auto name = corvel::platform::host_name();
  if (expected[0] == '\0') {
    EXPECT_FALSE(name.has_value());
  } else {
    EXPECT_EQ(name, std::string(expected));
  }
}

TEST(SystemInfo, InterfacesAreUpWithTheirHardwareAddress) {
  // Cross-check with the kernel's own view in /sys/class/net.
  for (const auto& item : corvel::platform::network_interfaces()) {
    SCOPED_TRACE(item.name);
    std::ifstream address_file("/sys/class/net/" + item.name + "/address");
    std::string address;
    if (!(address_file >> address)) continue;  // not visible in this namespace
    char text[18];
    std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", item.hardware_address[0],
                  item.hardware_address[1], item.hardware_address[2], item.hardware_address[3],
                  item.hardware_address[4], item.hardware_address[5]);
    EXPECT_EQ(address, text);
    std::ifstream flags_file("/sys/class/net/" + item.name + "/flags");
    unsigned flags = 0;
    if (flags_file >> std::hex >> flags) {
      EXPECT_TRUE((flags & IFF_UP) != 0);
    }
  }
}

TEST(SystemInfo, EveryUpDeviceWithCarrierAndEthernetAddressIsListed) {
  const auto listed = corvel::platform::network_interfaces();
  for (const auto& entry : std::filesystem::directory_iterator("/sys/class/net")) {
    const std::string name = entry.path().filename().string();
    unsigned flags = 0;
    int carrier = 0;
    std::string address;
    std::ifstream flags_file(entry.path() / "flags");
    std::ifstream carrier_file(entry.path() / "carrier");
    std::ifstream address_file(entry.path() / "address");
    if (!(flags_file >> std::hex >> flags) || !(carrier_file >> carrier) || !(address_file >> address)) continue;
    if ((flags & IFF_UP) == 0 || carrier != 1 || address.size() != 17) continue;
    SCOPED_TRACE(name);
    bool found = false;
    for (const auto& item : listed)
      found = found || item.name == name;
    EXPECT_TRUE(found);
  }
}

}  // namespace
