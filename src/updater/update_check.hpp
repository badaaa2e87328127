#pragma once
// The version manifest check: asks the service which version of the agent is current and whether
// it is newer than the running one. Plain blocking calls; a caller that must not block runs them on a
// thread of its own.
//
// Thread safety: every function here keeps no state and may run on any number of threads at once.

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvel {

// What a successful manifest check found.
struct UpdateInfo {
  std::string version;                      // the manifest's "version", exactly as received
  std::optional<std::string> download_url;  // the manifest's "download_url", else the built-in installer address
  bool has_update = false;                  // `version` is greater than the running version

  bool operator==(const UpdateInfo&) const = default;
};

// "https://<service host>/corvel/version.json": where the manifest lives unless UPDATE_URL says otherwise.
std::string builtin_manifest_url();

// "https://<service host>/Corvel/Orlavo-latest.exe": the installer used when the manifest names none.
std::string builtin_installer_url();

// The manifest address in force: UPDATE_URL exactly as set (even empty) when it is valid UTF-8, else
// the built-in one.
std::string manifest_url();

// Fetches the manifest (one GET, 5 s for the whole exchange) and compares its version with
// `current_version`. Absent on every failure: no answer, time-out, a body that is not one JSON
// value, no string "version". The HTTP status is not looked at. Blocks for at most about 5 s.
std::optional<UpdateInfo> check_update(const std::string& current_version);

// The same, against the given manifest address.
std::optional<UpdateInfo> check_update_at(const std::string& url, const std::string& current_version);

// Reads a manifest body as `check_update` does once it has the body: exactly one JSON value (white
// space around it allowed, no byte-order mark) that is an object with a string "version".
std::optional<UpdateInfo> read_manifest(std::string_view body, const std::string& current_version);

// The readable dot-separated parts of a version text, in order: each an optional "+" and decimal
// digits worth at most 2^32-1. Unreadable parts (empty, signed, lettered, too large) are dropped.
std::vector<std::uint32_t> parse_version_parts(std::string_view text);

// How `first` compares with `second` on their first three parts, a missing part counting as 0.
std::strong_ordering compare_versions(std::string_view first, std::string_view second);

}  // namespace corvel
