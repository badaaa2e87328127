#pragma once
// The page's three updater operations, without any window: the check answer, the installer
// download and the hand-over to the installer. Plain blocking calls; the UI commands run them on
// their asynchronous runtime.
//
// Thread safety: no shared state; any number may run at once on any threads.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/wire.hpp"
#include "util/result.hpp"

namespace corvel {

// Runs the manifest check for `current_version` and answers the page's object:
// {"hasUpdate", "latestVersion", "downloadUrl" (null when none)}, or {"hasUpdate": false} alone when
// the check found nothing. Never fails.
Json check_for_update_answer(const std::string& current_version);

// Downloads `url` into a new folder of the temporary folder that only this user can change
// ("Corvel_update.XXXXXX"), as "Corvel_Update_<ms since 1970>.exe", streaming the body to the file,
// and answers the file's full path. Any HTTP status counts: its body is the download. Logs
// "[updater] downloading <url> -> <path>" before the request and "[updater] downloaded <n> bytes to
// <path>" after. Errors: "download failed: <cause>" (no file is left) and "write failed: <cause>"
// (the file stays as far as it got written).
Result<std::string> download_update(const std::string& url);

// The same, with its new folder inside `folder` instead of the temporary folder.
Result<std::string> download_update_into(const std::string& url, const std::filesystem::path& folder);

// Hands over to the installer at `path`, which must be a file that a download of this process
// completed: logs "[updater] launching installer: <path>", copies the file into a new folder of the
// temporary folder that only this user can change ("Corvel_installer.XXXXXX"), checks the copy's
// signature (platform/code_signature.hpp), makes it executable for its owner only, writes
// "Corvel_updater.sh" beside it and starts that with /bin/sh in a session of its own. The script
// waits 2 s, starts the copy as a process of its own and deletes itself. On success the caller ends
// the process with exit code 0 without answering; on failure nothing was started and the agent goes
// on. Calls run one at a time; once one has succeeded, later ones are refused. Errors, each one line
// that says why: "installer refused: <why>" (not a download of this process, or its folder is no
// longer private), "installer signature verification failed: <why>", "write bat: <cause>",
// "launch: <cause>".
Status hand_over_to_installer(const std::string& path);

// `text` as one word for the POSIX shell: in single quotes, each single quote written as '\''.
// No character inside (blanks, quotes, "$", "`", "%", "\", line breaks) keeps a meaning of its own.
std::string quote_for_shell(std::string_view text);

// The hand-over script that starts `installer` (a full path).
std::string installer_script(const std::filesystem::path& installer);

}  // namespace corvel
