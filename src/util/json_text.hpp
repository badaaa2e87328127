#pragma once
// JSON text written straight from UTF-8 bytes, for payloads too large to build as JSON values: a
// program's output goes from its bytes to the payload in one pass. Every layer that hands such a
// payload on (the core, the web-view layer) writes it here, so that all of them send the same bytes.

#include <string>
#include <string_view>

namespace corvel {

// Appends `text` as a JSON string, exactly as nlohmann's writer (compact, UTF-8 unescaped, invalid
// UTF-8 replaced) writes a string value: quotation marks around it; the quotation mark, the
// backslash and U+0000..U+001F escaped; each invalid or unfinished sequence replaced by one U+FFFD.
// Made for the bulk of program output: runs of plain ASCII are copied whole.
void append_json_string(std::string& out, std::string_view text);

// The JSON object `fields_json` with `key` set to `text`, as JSON text: the key and its text first,
// then the fields as they stand, {"<key>":<text>,<fields>}. A session's output so reads
// {"data":...,"dir_id":...}, its keys in ascending order like every object the agent builds.
// `fields_json` is the JSON text of an object (white space around it allowed) that has no `key`.
std::string json_object_with_text(std::string_view fields_json, std::string_view key, std::string_view text);

}  // namespace corvel
