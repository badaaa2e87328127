#include "webview/script_arguments.hpp"

#include <cstdint>

namespace corvel::webview {
namespace {

// GVariant's framing: a container's offsets take the fewest bytes (1, 2, 4 or 8) that can address
// the whole container, offsets included.
std::size_t offset_size(std::size_t body, std::size_t offsets) {
  for (std::size_t size : {1u, 2u, 4u}) {
    if (body + size * offsets <= (std::uint64_t{1} << (8 * size)) - 1) return size;
  }
  return 8;
}

void append_offset(std::string& buffer, std::size_t value, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    buffer.push_back(static_cast<char>((value >> (8 * i)) & 0xff));  // little-endian
}

constexpr std::size_t kValueAlignment = 8;  // a variant's

}  // namespace

std::string argument_prefix(std::string_view name) {
  std::string prefix(name);
  prefix.push_back('\0');
  prefix.append((kValueAlignment - prefix.size() % kValueAlignment) % kValueAlignment, '\0');
  return prefix;
}

GVariantPtr string_argument(std::string buffer, std::string_view name) {
  // Entry {sv}: the name and its NUL, padding, then the variant (the string, its NUL, a NUL, the
  // type "s"), then the offset of the name's end. The array a{sv} then frames its one entry with
  // the offset of the entry's end.
  buffer.push_back('\0');
  buffer.push_back('\0');
  buffer.push_back('s');
  const std::size_t entry_body = buffer.size();
  append_offset(buffer, name.size() + 1, offset_size(entry_body, 1));
  const std::size_t entry = buffer.size();
  append_offset(buffer, entry, offset_size(entry, 1));
  GBytesPtr bytes = bytes_of(std::move(buffer));
  // Not marked trusted: GLib checks the framing and the text's UTF-8 once, where WebKit reads it.
  return sink(g_variant_new_from_bytes(G_VARIANT_TYPE_VARDICT, bytes.get(), FALSE));
}

}  // namespace corvel::webview
