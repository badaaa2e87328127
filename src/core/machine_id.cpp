#include "core/machine_id.hpp"

#include <cerrno>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <system_error>

#include "platform/paths.hpp"
#include "platform/utf8.hpp"
#include "util/siphash.hpp"

namespace corvel {
namespace {

// Decodes one UTF-8 sequence at `text[i]` (the text is known to be valid); returns its length.
std::size_t decode_at(std::string_view text, std::size_t i, char32_t& cp) {
  auto c = static_cast<unsigned char>(text[i]);
  std::size_t len = c < 0x80 ? 1 : c < 0xe0 ? 2 : c < 0xf0 ? 3 : 4;
  cp = len == 1 ? c : len == 2 ? (c & 0x1f) : len == 3 ? (c & 0x0f) : (c & 0x07);
  for (std::size_t k = 1; k < len && i + k < text.size(); ++k) {
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  }
  return len;
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t cp = 0;
    std::size_t len = decode_at(text, start, cp);
    if (!is_white_space(cp)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    std::size_t lead = end - 1;
    while (lead > start && (static_cast<unsigned char>(text[lead]) & 0xc0) == 0x80)
      --lead;
    char32_t cp = 0;
    decode_at(text, lead, cp);
    if (!is_white_space(cp)) break;
    end = lead;
  }
  return text.substr(start, end - start);
}

// Lower-cases for the name filter. Interface names are ASCII in practice; the Kelvin sign is the
// one non-ASCII letter whose lower case is an ASCII letter of a filter word ("loopback").
std::string lower_for_filter(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out += static_cast<char>(c - 'A' + 'a');
    } else if (name.substr(i, 3) == "\xe2\x84\xaa") {
      out += 'k';
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

bool is_virtual_interface(std::string_view name) {
  const std::string lower = lower_for_filter(name);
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
  if (ec) std::cerr << "[machine_id] Failed to create dir: " << ec.message() << '\n' << std::flush;

  const auto file = dir / "machine_id";
  std::FILE* out = std::fopen(file.c_str(), "wb");
  bool written = out != nullptr && std::fwrite(id.data(), 1, id.size(), out) == id.size();
  int saved_errno = errno;
  if (out != nullptr && std::fclose(out) != 0 && written) {
    written = false;
    saved_errno = errno;
  }
  if (!written) {
    std::cerr << "[machine_id] Failed to write: " << std::generic_category().message(saved_errno) << '\n' << std::flush;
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
  std::string_view id = trim(text);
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
    return std::string(trim(*content));
  }
  std::string id = make_machine_id(platform::host_name(), platform::network_interfaces());
  save_id(id, dir);
  return id;
}

}  // namespace corvel
