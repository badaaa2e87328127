#include "updater/startup_check.hpp"

#include <exception>
#include <system_error>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace corvel {
namespace {

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool is_continuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// Decodes the UTF-8 character that fills `bytes` exactly; nothing when it is not one well-formed
// character.
std::optional<char32_t> decode_one(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > 4) return std::nullopt;
  auto lead = static_cast<unsigned char>(bytes[0]);
  std::size_t length = lead < 0x80             ? 1
                       : (lead & 0xE0) == 0xC0 ? 2
                       : (lead & 0xF0) == 0xE0 ? 3
                       : (lead & 0xF8) == 0xF0 ? 4
                                               : 0;
  if (length != bytes.size()) return std::nullopt;
  char32_t c = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (std::size_t i = 1; i < length; ++i) {
    auto next = static_cast<unsigned char>(bytes[i]);
    if (!is_continuation(next)) return std::nullopt;
    c = (c << 6) | (next & 0x3F);
  }
  return c;
}

std::size_t utf8_length(unsigned char lead) {
  return lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : (lead & 0xF8) == 0xF0 ? 4 : 1;
}

void announce(EventSender& events, const UpdateInfo& info, const std::string& version, const std::stop_token& stop) {
  write_log("[updater] update available: local=" + version + " remote=" + info.version);
  // A channel whose receiver is gone hands the event back; there is nobody left to tell. A stop
  // request (the core is going) ends a wait on a full channel.
  (void)events.send(events::UpdateAvailable{update_available_payload(info, version)}, stop);
}

// The thread owns its inputs: both come by value and die with it.
void run_startup_update_check(const std::stop_token& stop, EventSender events,
                              std::string version) {  // NOLINT(performance-unnecessary-value-param)
  try {
    auto result = check_update(version);
    if (!result) {
      write_log("[updater] check skipped \u2014 fetch/parse failed; local=" + version +
                " (offline or version.json unreachable)");
    } else if (should_announce_update(*result, version)) {
      announce(events, *result, version, stop);
    } else {
      write_log("[updater] no update: local=" + version + " remote=" + result->version +
                " has_update=" + (result->has_update ? "true" : "false"));
    }
  } catch (...) {
    // Only running out of memory can land here; the check is given up like a failed fetch.
  }
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (!text.empty()) {
    std::size_t length = utf8_length(static_cast<unsigned char>(text.front()));
    if (length > text.size()) break;
    auto c = decode_one(text.substr(0, length));
    if (!c || !is_unicode_space(*c)) break;
    text.remove_prefix(length);
  }
  while (!text.empty()) {
    std::size_t start = text.size() - 1;
    while (start > 0 && text.size() - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    auto c = decode_one(text.substr(start));
    if (!c || !is_unicode_space(*c)) break;
    text.remove_suffix(text.size() - start);
  }
  return text;
}

bool should_announce_update(const UpdateInfo& info, std::string_view running_version) {
  return info.has_update && trim_unicode_space(info.version) != trim_unicode_space(running_version);
}

Json update_available_payload(const UpdateInfo& info, const std::string& running_version) {
  Json payload = Json::object();
  payload["latestVersion"] = info.version;
  payload["downloadUrl"] = info.download_url ? Json(*info.download_url) : Json(nullptr);
  payload["currentVersion"] = running_version;
  payload["hasUpdate"] = true;
  return payload;
}

void startup_update_check_thread(EventSender events,
                                 std::string version) {  // NOLINT(performance-unnecessary-value-param)
  run_startup_update_check(std::stop_token(), std::move(events), std::move(version));
}

WorkerThread start_startup_update_check(EventSender events, std::string version) {
  try {
    return WorkerThread([events = std::move(events), version = std::move(version)](std::stop_token stop) mutable {
      run_startup_update_check(stop, std::move(events), std::move(version));
    });
  } catch (const std::system_error& error) {
    write_log(std::string("[updater] cannot start the update check thread: ") + error.what());
    return WorkerThread();
  }
}

}  // namespace corvel
