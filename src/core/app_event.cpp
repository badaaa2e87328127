#include "core/app_event.hpp"

#include <type_traits>

namespace corvel {
namespace {

std::string write_record(const OrderedJson& record) {
  return record.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

}  // namespace

std::pair<EventSender, EventReceiver> make_ui_event_channel() {
  return bounded_channel<AppEvent>(kUiEventCapacity);
}

std::string_view event_name(const AppEvent& event) {
  static constexpr std::string_view kNames[] = {
      "qr:code",        "pty:output", "pty:exit",         "pty:running",   "ws:status",       "projects:changed",
      "quick:commands", "machine:id", "ws:authenticated", "ws:auth_error", "update:available"};
  static_assert(std::size(kNames) == std::variant_size_v<AppEvent>);
  return kNames[event.index()];
}

std::string event_payload(const AppEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::QrCode>) {
          return write_message(e.data_url);
        } else if constexpr (std::is_same_v<T, events::PtyOutput>) {
          return write_message(Json{{"dir_id", e.dir_id}, {"data", e.data}});
        } else if constexpr (std::is_same_v<T, events::PtyExit>) {
          return write_message(e.dir_id);
        } else if constexpr (std::is_same_v<T, events::PtyRunning>) {
          return write_record(project_to_record(e.project));
        } else if constexpr (std::is_same_v<T, events::WsStatus>) {
          return write_message(e.status);
        } else if constexpr (std::is_same_v<T, events::ProjectsChanged> || std::is_same_v<T, events::WsAuthError>) {
          return "null";
        } else if constexpr (std::is_same_v<T, events::QuickCommands>) {
          OrderedJson list = OrderedJson::array();
          for (const auto& command : e.commands)
            list.push_back(quick_command_to_record(command));
          return write_record(list);
        } else if constexpr (std::is_same_v<T, events::MachineId>) {
          return write_message(e.machine_id);
        } else if constexpr (std::is_same_v<T, events::WsAuthenticated>) {
          return write_message(e.message);
        } else if constexpr (std::is_same_v<T, events::UpdateAvailable>) {
          return write_message(e.info);
        } else {
          static_assert(kAlwaysFalse<T>, "every event needs a payload");
        }
      },
      event);
}

}  // namespace corvel
