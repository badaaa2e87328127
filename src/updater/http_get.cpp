#include "updater/http_get.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "util/text.hpp"

namespace corvel::updater_detail {
namespace {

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

Status curl_ready() {
  static std::once_flag once;
  static CURLcode code = CURLE_OK;
  std::call_once(once, [] { code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (code != CURLE_OK) return Error{std::string("HTTP client unavailable: ") + curl_easy_strerror(code)};
  return Ok{};
}

// Parses the address the way the request will use it. Only http and https get this far (see
// http_get): a file:// or other address must not turn a download into a local file read.
Result<CurlUrl> parse_address(const std::string& url) {
  auto refuse = [&url](const char* why) { return Error{"invalid address `" + url + "`: " + why}; };
  std::string cleaned = clean_web_address(url);
  if (cleaned.find('\0') != std::string::npos) return refuse("contains a NUL character");
  CurlUrl parsed(curl_url());
  if (!parsed) return refuse("out of memory");
  if (CURLUcode code = curl_url_set(parsed.get(), CURLUPART_URL, cleaned.c_str(), 0); code != CURLUE_OK)
    return refuse(curl_url_strerror(code));
  char* raw_host = nullptr;
  CURLUcode code = curl_url_get(parsed.get(), CURLUPART_HOST, &raw_host, 0);
  CurlText host(raw_host);
  if (code != CURLUE_OK || !host || *host == '\0') return refuse("no host");
  return parsed;
}

struct Transfer {
  const BodySink* sink;
};

size_t deliver_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  try {
    if (!(*transfer->sink)(std::string_view(data, bytes))) return 0;  // short of `bytes`: curl aborts
  } catch (...) {
    return 0;
  }
  return bytes;
}

}  // namespace

Status http_get(const std::string& url, const HttpGetOptions& options, const BodySink& sink) {
  if (auto ready = curl_ready(); !ready) return ready;
  auto address = parse_address(url);
  if (!address) return Error{address.error()};
  CurlHandle handle(curl_easy_init());
  if (!handle) return Error{"HTTP client unavailable: curl_easy_init failed"};

  Transfer transfer{&sink};
  char error_text[CURL_ERROR_SIZE] = {};
  CURL* h = handle.get();
  // curl's defaults already send "Accept: */*", no User-Agent and no Accept-Encoding, verify the
  // peer and its host name against the system's roots, and take the proxy from the environment.
  CURLcode set_up = CURLE_OK;
  auto set = [&set_up](CURLcode code) {
    if (set_up == CURLE_OK) set_up = code;
  };
  set(curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text));
  set(curl_easy_setopt(h, CURLOPT_CURLU, address->get()));
  set(curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https"));
  set(curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L));
  set(curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects));
  set(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L));
  if (options.total_timeout)
    set(curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout->count())));
  if (options.stall_timeout) {
    const auto seconds = static_cast<long>(options.stall_timeout->count());
    set(curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, seconds));
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L));      // bytes per second, averaged over...
    set(curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, seconds));  // ...this many seconds
  }
  set(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &deliver_body));
  set(curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer));
  if (set_up != CURLE_OK) return Error{std::string("HTTP client unavailable: ") + curl_easy_strerror(set_up)};

  // Any status will do: the caller decides what the body is worth.
  CURLcode code = curl_easy_perform(h);
  if (code == CURLE_OK) return Ok{};
  std::string why = error_text[0] != '\0' ? std::string(error_text) : std::string(curl_easy_strerror(code));
  return Error{why + " (" + url + ")"};
}

}  // namespace corvel::updater_detail
