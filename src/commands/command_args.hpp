#pragma once
// Reading a page call's arguments by key, with the texts the page receives when one cannot be read:
// "invalid args `<key>` for command `<command>`: <cause>".
//
// The arguments are the JSON object the page passed. A value that is not an object has no keys;
// a binary value stands for a call made with a raw bytes payload, which carries no keyed values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/project_dir.hpp"
#include "core/wire.hpp"
#include "util/result.hpp"

namespace corvel {

class CommandArgs {
 public:
  CommandArgs(std::string_view command, const Json& args) : command_(command), args_(args) {}

  // A JSON string.
  Result<std::string> text(std::string_view key) const;
  // A JSON string; absent or null is none.
  Result<std::optional<std::string>> optional_text(std::string_view key) const;
  // A whole number from 0 to 65535.
  Result<std::uint16_t> number(std::string_view key) const;
  // A whole number from 0 to 65535; absent or null is none.
  Result<std::optional<std::uint16_t>> optional_number(std::string_view key) const;
  // A project record as the page sends it.
  Result<ProjectDir> project(std::string_view key) const;
  // Any JSON value, null included.
  Result<Json> value(std::string_view key) const;

 private:
  enum class Presence { Required, Optional };
  // The value under `key`: nullptr for an absent optional key (or an optional null), else an error.
  Result<const Json*> find(std::string_view key, Presence presence) const;
  Error invalid(std::string_view key, const std::string& cause) const;

  std::string_view command_;
  const Json& args_;
};

// The cause for a JSON value of the wrong kind, e.g. `invalid type: string "a", expected u16`.
std::string invalid_type_cause(const Json& value, std::string_view expected);

}  // namespace corvel
