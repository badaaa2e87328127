#include "core/app_event.hpp"

#include <type_traits>

namespace corvel {
namespace {

std::string write_record(const OrderedJson& record) {
  return record.dump(-1, ' ', /*ensure_ascii=*/false, OrderedJson::error_handler_t::replace);
}

std::string json_string(std::string_view text) {
  std::string out;
  append_json_string(out, text);
  return out;
}

template <class>
[[maybe_unused]] inline constexpr bool kAlwaysFalse = false;

}  // namespace

std::pair<EventSender, EventReceiver> make_ui_event_channel() {
  return bounded_channel<AppEvent>(kUiEventCapacity);
}

SessionEvents::SessionEvents(EventSender channel) : channel_(std::move(channel)) {}

SessionEvents::SessionEvents(Post post) : post_(std::move(post)) {}

bool SessionEvents::post(AppEvent event, const std::stop_token& stop) {
  if (post_) return post_(std::move(event), stop);
  return channel_ && channel_->post(std::move(event), stop);
}

std::string_view event_name(const AppEvent& event) {
  static constexpr std::string_view kNames[] = {
      "qr:code",        "pty:output", "pty:exit",         "pty:running",   "ws:status",       "projects:changed",
      "quick:commands", "machine:id", "ws:authenticated", "ws:auth_error", "update:available"};
  static_assert(std::size(kNames) == std::variant_size_v<AppEvent>);
  return kNames[event.index()];
}

std::string event_payload(AppEvent&& event) {
  return std::visit(
      [](auto&& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::QrCode>) {
          return json_string(e.data_url);
        } else if constexpr (std::is_same_v<T, events::PtyOutput>) {
          // Nearly every byte the page receives comes through here: the object is written by hand,
          // its keys in ascending order as for any object the program builds, and the output is
          // escaped straight from the event's text into the payload.
          std::string out;
          out.reserve(e.data.size() + e.dir_id.size() + 24);
          out += R"({"data":)";
          append_json_string(out, e.data);
          std::string().swap(e.data);  // the text is written; its memory goes now, not with the event
          out += R"(,"dir_id":)";
          append_json_string(out, e.dir_id);
          out += '}';
          return out;
        } else if constexpr (std::is_same_v<T, events::PtyExit>) {
          return json_string(e.dir_id);
        } else if constexpr (std::is_same_v<T, events::PtyRunning>) {
          return write_record(project_to_record(e.project));
        } else if constexpr (std::is_same_v<T, events::WsStatus>) {
          return json_string(e.status);
        } else if constexpr (std::is_same_v<T, events::ProjectsChanged> || std::is_same_v<T, events::WsAuthError>) {
          return "null";
        } else if constexpr (std::is_same_v<T, events::QuickCommands>) {
          OrderedJson list = OrderedJson::array();
          for (const auto& command : e.commands)
            list.push_back(quick_command_to_record(command));
          return write_record(list);
        } else if constexpr (std::is_same_v<T, events::MachineId>) {
          return json_string(e.machine_id);
        } else if constexpr (std::is_same_v<T, events::WsAuthenticated>) {
          return write_message(e.message);
        } else if constexpr (std::is_same_v<T, events::UpdateAvailable>) {
          return write_message(e.info);
        } else {
          static_assert(kAlwaysFalse<T>, "every event needs a payload");
        }
      },
      std::move(event));
}

}  // namespace corvel
