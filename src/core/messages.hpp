#pragma once
// The messages the agent sends to the service, each built as a JSON object (keys written in
// ascending byte order by write_message).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/project_dir.hpp"
#include "core/wire.hpp"

namespace corvel {

// "auth": introduces this PC with its machine id and the role "assistant".
Json auth_message(std::string_view machine_id);

// "dirs": the answer to "list_dirs", the project list in service form.
Json dirs_message(const std::vector<ProjectDir>& projects);

// "sync_dirs": the project list in service form after it changed.
Json sync_dirs_message(const std::vector<ProjectDir>& projects);

// "output" with "canvas" "diff": changed lines by index.
Json output_diff_message(std::string_view dir_id, const std::map<std::uint32_t, std::string>& rows);

// "output" with "canvas" "full": the whole snapshot.
Json output_full_message(std::string_view dir_id, const std::vector<std::string>& lines);

// The same, written (write_message) in at most `max_bytes`: when the whole snapshot takes more, its
// longest lines are shortened, each keeping its start up to a character boundary, all to the same
// written length, until it fits.
Json output_full_message_within(std::string_view dir_id, const std::vector<std::string>& lines, std::size_t max_bytes);

// "pty_status" "running" for a project's session (dir_id is the empty text for a project without id).
Json pty_status_running_message(const ProjectDir& project);

// "pty_status" "stopped" for a session id.
Json pty_status_stopped_message(std::string_view dir_id);

// "resize" with the terminal's columns and rows.
Json resize_message(std::uint16_t cols, std::uint16_t rows);

// "streaming_mode" with a project's id and its mode number as stored.
Json streaming_mode_message(std::string_view dir_id, std::uint8_t mode);

}  // namespace corvel
