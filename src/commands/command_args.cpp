#include "commands/command_args.hpp"

#include <limits>

namespace corvel {
namespace {

constexpr std::string_view kU16 = "u16";

Result<std::uint16_t> read_u16(const Json& value) {
  if (value.is_number_unsigned()) {
    auto n = value.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint16_t>::max()) {
      return Error{"invalid value: integer `" + value.dump() + "`, expected u16"};
    }
    return static_cast<std::uint16_t>(n);
  }
  if (value.is_number_integer()) {
    auto n = value.get<std::int64_t>();
    if (n < 0 || n > std::numeric_limits<std::uint16_t>::max()) {
      return Error{"invalid value: integer `" + value.dump() + "`, expected u16"};
    }
    return static_cast<std::uint16_t>(n);
  }
  return Error{invalid_type_cause(value, kU16)};
}

}  // namespace

std::string invalid_type_cause(const Json& value, std::string_view expected) {
  return "invalid type: " + describe_json_value(value) + ", expected " + std::string(expected);
}

Error CommandArgs::invalid(std::string_view key, const std::string& cause) const {
  return Error{"invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + cause};
}

Result<const Json*> CommandArgs::find(std::string_view key, Presence presence) const {
  if (args_.is_binary()) {
    return invalid(key, "command " + std::string(command_) + " expected a value for key " + std::string(key) +
                            " but the IPC call used a bytes payload");
  }
  const Json* found = nullptr;
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) found = &*it;
  }
  if (presence == Presence::Optional) {
    if (found != nullptr && found->is_null()) return static_cast<const Json*>(nullptr);
    return found;
  }
  if (found == nullptr) {
    return invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key));
  }
  return found;
}

Result<std::string> CommandArgs::text(std::string_view key) const {
  auto found = find(key, Presence::Required);
  if (!found) return Error{found.error()};
  if (!(*found)->is_string()) return invalid(key, invalid_type_cause(**found, "a string"));
  return (*found)->get<std::string>();
}

Result<std::optional<std::string>> CommandArgs::optional_text(std::string_view key) const {
  auto found = find(key, Presence::Optional);
  if (!found) return Error{found.error()};
  if (*found == nullptr) return std::optional<std::string>{};
  if (!(*found)->is_string()) return invalid(key, invalid_type_cause(**found, "a string"));
  return std::optional<std::string>((*found)->get<std::string>());
}

Result<std::uint16_t> CommandArgs::number(std::string_view key) const {
  auto found = find(key, Presence::Required);
  if (!found) return Error{found.error()};
  auto number = read_u16(**found);
  if (!number) return invalid(key, number.error());
  return *number;
}

Result<std::optional<std::uint16_t>> CommandArgs::optional_number(std::string_view key) const {
  auto found = find(key, Presence::Optional);
  if (!found) return Error{found.error()};
  if (*found == nullptr) return std::optional<std::uint16_t>{};
  auto number = read_u16(**found);
  if (!number) return invalid(key, number.error());
  return std::optional<std::uint16_t>(*number);
}

Result<ProjectDir> CommandArgs::project(std::string_view key) const {
  auto found = find(key, Presence::Required);
  if (!found) return Error{found.error()};
  auto project = project_from_record(**found);
  if (!project) return invalid(key, project.error());
  return std::move(*project);
}

Result<Json> CommandArgs::value(std::string_view key) const {
  auto found = find(key, Presence::Required);
  if (!found) return Error{found.error()};
  return **found;
}

}  // namespace corvel
