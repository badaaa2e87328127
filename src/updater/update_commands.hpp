#pragma once
// The page's three updater operations, without any window: the check answer, the installer
// download and the hand-over to the installer. Plain blocking calls; the UI commands run them on
// their asynchronous runtime.
//
// Thread safety: no shared state; any number may run at once on any threads.

#include <string>

#include "core/wire.hpp"
#include "util/result.hpp"

namespace corvel {

// Runs the manifest check for `current_version` and answers the page's object:
// {"hasUpdate", "latestVersion", "downloadUrl" (null when none)}, or {"hasUpdate": false} alone when
// the check found nothing. Never fails.
Json check_for_update_answer(const std::string& current_version);

// Downloads `url` into the temporary folder as "Corvel_Update_<ms since 1970>.exe", streaming the
// body to the file, and answers the file's full path. Errors: "download failed: <cause>" and
// "write failed: <cause>".
Result<std::string> download_update(const std::string& url);

// Verifies the installer at `path`, writes the hand-over script and starts it. On success the caller
// ends the process with exit code 0 without answering; on failure nothing was started and the agent
// goes on. Errors as the page receives them.
Status hand_over_to_installer(const std::string& path);

}  // namespace corvel
