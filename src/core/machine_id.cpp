#include "core/machine_id.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "core/log.hpp"
#include "platform/files.hpp"
#include "platform/paths.hpp"
#include "util/text.hpp"
#include "util/utf8.hpp"
#include "util/siphash.hpp"

namespace corvel {
namespace {

bool is_virtual_interface(std::string_view name) {
  // Interface names are ASCII in practice; the Kelvin sign is the one non-ASCII letter whose lower
  // case is an ASCII letter of a filter word ("loopback").
  const std::string lower = fold_ascii_case(name);
  for (std::string_view word : {"loopback", "pseudo", "virtual", "vmware", "vbox", "hyper-v"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string hardware_address_text(const std::array<std::uint8_t, 6>& address) {
  char buffer[18];
  std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", address[0], address[1], address[2], address[3],
                address[4], address[5]);
  return buffer;
}

std::optional<std::string> read_id_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !is_valid_utf8(content)) return std::nullopt;
  return content;
}

void save_id(const std::string& id, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) write_error_line("[machine_id] Failed to create dir: " + ec.message());

  // Written through the folder, under a new name that then replaces the old file: a link planted at
  // the file's name is replaced, never followed, and a folder someone else could change is not used.
  const auto file = dir / "machine_id";
  auto folder = platform::PrivateDir::open(dir, platform::Privacy::OthersMayRead);
  Status written = folder ? folder->replace_file("machine_id", id) : Status(Error{"the folder " + folder.error()});
  if (!written) {
    write_error_line("[machine_id] Failed to write: " + written.error());
    return;
  }
  std::cout << "[machine_id] saved: " << id << " -> " << file.string() << '\n' << std::flush;
}

}  // namespace

std::filesystem::path data_dir() {
  auto home = platform::user_profile_dir();
  return home ? *home / ".tessaly" : std::filesystem::path(".tessaly");
}

bool is_valid_machine_id(std::string_view text) {
  if (!is_valid_utf8(text)) return false;
  std::string_view id = trim_unicode_space(text);
  if (id.size() != 8) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string make_machine_id(const std::optional<std::string>& host,
                            const std::vector<platform::NetworkInterface>& interfaces) {
  std::string address = "unknown";
  for (const auto& item : interfaces) {
    if (is_virtual_interface(item.name)) continue;
    std::string text = hardware_address_text(item.hardware_address);
    if (text == "00:00:00:00:00:00") continue;
    address = std::move(text);
    break;
  }
  std::string key = host ? *host : "unknown";
  key += '-';
  key += address;
  // The key text is hashed with a closing 0xFF byte, which keeps "ab"+"c" and "a"+"bc" apart.
  key += '\xff';
  char buffer[9];
  std::snprintf(buffer, sizeof buffer, "%08x", static_cast<std::uint32_t>(siphash13(key)));
  return buffer;
}

std::string get_machine_id() {
  const auto dir = data_dir();
  if (auto content = read_id_file(dir / "machine_id"); content && is_valid_machine_id(*content)) {
    return std::string(trim_unicode_space(*content));
  }
  std::string id = make_machine_id(platform::host_name(), platform::network_interfaces());
  save_id(id, dir);
  return id;
}

}  // namespace corvel
