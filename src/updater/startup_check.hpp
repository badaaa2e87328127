#pragma once
// The update check that runs once in the background each time the core initialises: it asks the
// manifest, writes one "[updater] " line to the log and, when a newer version is offered, posts
// "update:available" to the page.
//
// Thread safety: the thread owns its inputs and reaches the rest of the agent only through the UI
// event channel and the log writer.

#include <optional>
#include <string>
#include <string_view>

#include "core/app_event.hpp"
#include "updater/update_check.hpp"
#include "util/text.hpp"
#include "util/worker_thread.hpp"

namespace corvel {

// The thread body: one check against the manifest, its log line, and the event when there is
// something to announce. Blocks for at most about 5 s plus a post on a full channel. Never throws.
void startup_update_check_thread(EventSender events, std::string version);

// Starts the same on a new thread owned by the caller: dropping the handle ends a wait on a full
// channel and joins the check (which takes about 5 s at most). An empty handle (and a log line) when
// the thread cannot be created; nothing else depends on it.
[[nodiscard]] WorkerThread start_startup_update_check(EventSender events, std::string version);

// Whether a check result is worth announcing: a newer version whose text, trimmed of Unicode white
// space at both ends, differs from the running version trimmed the same way.
bool should_announce_update(const UpdateInfo& info, std::string_view running_version);

// The "update:available" payload: {"currentVersion","downloadUrl" (null when absent),"hasUpdate":true,
// "latestVersion"}.
Json update_available_payload(const UpdateInfo& info, const std::string& running_version);

}  // namespace corvel
