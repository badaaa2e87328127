#pragma once
// This PC's id: eight hexadecimal digits made once from the host name and a network hardware
// address, then kept in a file so that it survives restarts and network changes.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/system_info.hpp"

namespace corvel {

// The per-user data folder: the home folder joined with ".tessaly" (relative when there is no home).
std::filesystem::path data_dir();

// The stored id, or a new one made, saved and returned. Never fails; problems go to stderr.
std::string get_machine_id();

// Eight characters, each a hexadecimal digit of either case (white space trimmed first).
bool is_valid_machine_id(std::string_view text);

// The id made from a host name and an interface list ("unknown" stands in for a missing part).
std::string make_machine_id(const std::optional<std::string>& host,
                            const std::vector<platform::NetworkInterface>& interfaces);

}  // namespace corvel
