#include "updater/update_check.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "core/wire.hpp"
#include "platform/paths.hpp"
#include "util/build_info.hpp"
#include "util/text.hpp"

namespace corvel {
namespace {

// A manifest is a few dozen bytes; a body past this is not one, and is not worth holding in memory.
constexpr std::size_t kMaxManifestBytes = 1 << 20;
constexpr long kCheckTimeoutMs = 5000;
constexpr long kMaxRedirects = 10;

struct EasyCleanup {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct UrlCleanup {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct TextFree {
  void operator()(char* text) const { curl_free(text); }
};
using CurlHandle = std::unique_ptr<CURL, EasyCleanup>;
using CurlUrl = std::unique_ptr<CURLU, UrlCleanup>;
using CurlText = std::unique_ptr<char, TextFree>;

bool curl_ready() {
  static std::once_flag once;
  static bool ready = false;
  std::call_once(once, [] { ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; });
  return ready;
}

struct BodySink {
  std::string body;
  bool too_large = false;
};

size_t append_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<BodySink*>(user);
  size_t bytes = size * count;
  if (sink->body.size() + bytes > kMaxManifestBytes) {
    sink->too_large = true;
    return 0;  // anything short of `bytes` makes curl abort the transfer
  }
  sink->body.append(data, bytes);
  return bytes;
}

// Parses the address the way the request will use it; absent when it does not parse or names no
// host. Only http and https are accepted here: the manifest is a web document, and a file:// or
// other address from the environment must not turn the check into a local file read.
CurlUrl parse_manifest_address(const std::string& url) {
  std::string cleaned = clean_web_address(url);
  if (cleaned.find('\0') != std::string::npos) return nullptr;
  CurlUrl parsed(curl_url());
  if (!parsed) return nullptr;
  if (curl_url_set(parsed.get(), CURLUPART_URL, cleaned.c_str(), 0) != CURLUE_OK) return nullptr;
  char* raw_host = nullptr;
  if (curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0) != CURLUE_OK) return nullptr;
  CurlText host(raw_host);
  if (!host || *host == '\0') return nullptr;
  return parsed;
}

std::optional<std::string> fetch_body(const std::string& url) {
  if (!curl_ready()) return std::nullopt;
  CurlUrl address = parse_manifest_address(url);
  if (!address) return std::nullopt;
  CurlHandle handle(curl_easy_init());
  if (!handle) return std::nullopt;

  BodySink sink;
  CURL* h = handle.get();
  // curl's defaults already send "Accept: */*", no User-Agent and no Accept-Encoding, verify the
  // peer and its host name against the system's roots, and take the proxy from the environment.
  bool set_up = curl_easy_setopt(h, CURLOPT_CURLU, address.get()) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kCheckTimeoutMs) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body) == CURLE_OK &&
                curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink) == CURLE_OK;
  if (!set_up) return std::nullopt;
  // Any status will do: only the body decides.
  if (curl_easy_perform(h) != CURLE_OK || sink.too_large) return std::nullopt;
  return std::move(sink.body);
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
