#include "updater/update_check.hpp"

#include <chrono>

#include "core/wire.hpp"
#include "platform/paths.hpp"
#include "updater/http_get.hpp"
#include "util/build_info.hpp"
#include "util/text.hpp"

namespace corvel {
namespace {

// A manifest is a few dozen bytes; a body past this is not one, and is not worth holding in memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr std::chrono::milliseconds kCheckTimeout{5000};

std::optional<std::string> fetch_body(const std::string& url) {
  std::string body;
  auto collect = [&body](std::string_view piece) {
    if (body.size() + piece.size() > kMaxManifestBytes) return false;
    body.append(piece);
    return true;
  };
  if (!updater_detail::http_get(url, {.total_timeout = kCheckTimeout}, collect)) return std::nullopt;
  return body;
}

// Reads one piece of a version text; see parse_version_parts.
std::optional<std::uint32_t> read_version_piece(std::string_view piece) {
  if (!piece.empty() && piece.front() == '+') piece.remove_prefix(1);
  if (piece.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : piece) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

}  // namespace

std::string builtin_manifest_url() {
  return std::string("https://") + build_info::kServiceHost + "/corvel/version.json";
}

std::string builtin_installer_url() {
  return std::string("https://") + build_info::kServiceHost + "/Corvel/Orlavo-latest.exe";
}

std::string manifest_url() {
  if (auto from_env = platform::env_text("UPDATE_URL")) return *from_env;
  return builtin_manifest_url();
}

std::vector<std::uint32_t> parse_version_parts(std::string_view text) {
  std::vector<std::uint32_t> parts;
  while (true) {
    std::size_t dot = text.find('.');
    if (auto part = read_version_piece(text.substr(0, dot))) parts.push_back(*part);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts;
}

std::strong_ordering compare_versions(std::string_view first, std::string_view second) {
  auto left = parse_version_parts(first);
  auto right = parse_version_parts(second);
  for (std::size_t i = 0; i < 3; ++i) {
    std::uint32_t a = i < left.size() ? left[i] : 0;
    std::uint32_t b = i < right.size() ? right[i] : 0;
    if (a != b) return a <=> b;
  }
  return std::strong_ordering::equal;
}

std::optional<UpdateInfo> read_manifest(std::string_view body, const std::string& current_version) {
  // The JSON reader would skip a byte-order mark by itself; a manifest that starts with one is
  // not a JSON text and is refused.
  if (body.starts_with("\xEF\xBB\xBF")) return std::nullopt;
  auto frame = read_frame(body);
  if (!frame) return std::nullopt;
  const Json& manifest = frame->value;
  if (!manifest.is_object()) return std::nullopt;
  auto version = manifest.find("version");
  if (version == manifest.end() || !version->is_string()) return std::nullopt;

  UpdateInfo info;
  info.version = version->get<std::string>();
  auto url = manifest.find("download_url");
  info.download_url = (url != manifest.end() && url->is_string()) ? url->get<std::string>() : builtin_installer_url();
  info.has_update = compare_versions(info.version, current_version) == std::strong_ordering::greater;
  return info;
}

std::optional<UpdateInfo> check_update_at(const std::string& url, const std::string& current_version) {
  try {
    auto body = fetch_body(url);
    if (!body) return std::nullopt;
    return read_manifest(*body, current_version);
  } catch (...) {
    // Out of memory is the only thing that can get here; the check just fails.
    return std::nullopt;
  }
}

std::optional<UpdateInfo> check_update(const std::string& current_version) {
  return check_update_at(manifest_url(), current_version);
}

}  // namespace corvel
