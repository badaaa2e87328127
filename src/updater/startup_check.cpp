#include "updater/startup_check.hpp"

#include <exception>
#include <system_error>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/log.hpp"

namespace corvel {
namespace {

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
