#include <type_traits>
#include <utility>

#include "commands/ui_commands.hpp"

namespace corvel {
namespace {

template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

// The page's payload of one event; the event's texts and values are moved into it.
Json take_payload(AppEvent& event) {
  return std::visit(
      [](auto& e) -> Json {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::QrCode>) {
          return Json(std::move(e.data_url));
        } else if constexpr (std::is_same_v<T, events::PtyOutput>) {
          Json object = Json::object();
          object["data"] = std::move(e.data);
          object["dir_id"] = std::move(e.dir_id);
          return object;
        } else if constexpr (std::is_same_v<T, events::PtyExit>) {
          return Json(std::move(e.dir_id));
        } else if constexpr (std::is_same_v<T, events::PtyRunning>) {
          return Json(project_to_record(e.project));
        } else if constexpr (std::is_same_v<T, events::WsStatus>) {
          return Json(std::move(e.status));
        } else if constexpr (std::is_same_v<T, events::ProjectsChanged> || std::is_same_v<T, events::WsAuthError>) {
          return Json(nullptr);
        } else if constexpr (std::is_same_v<T, events::QuickCommands>) {
          Json list = Json::array();
          for (const auto& command : e.commands)
            list.push_back(Json(quick_command_to_record(command)));
          return list;
        } else if constexpr (std::is_same_v<T, events::MachineId>) {
          return Json(std::move(e.machine_id));
        } else if constexpr (std::is_same_v<T, events::WsAuthenticated>) {
          return std::move(e.message);
        } else if constexpr (std::is_same_v<T, events::UpdateAvailable>) {
          return std::move(e.info);
        } else {
          static_assert(kAlwaysFalse<T>, "every event needs a payload");
        }
      },
      event);
}

}  // namespace

void ui_event_forwarder(EventReceiver events, const std::function<void(std::string_view name, Json payload)>& emit) {
  while (auto event = events.recv()) {
    // A failed emit loses this one event; the forwarder goes on with the next.
    try {
      std::string_view name = event_name(*event);
      emit(name, take_payload(*event));
    } catch (...) {
    }
  }
}

}  // namespace corvel
