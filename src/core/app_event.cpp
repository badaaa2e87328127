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

EventPayload json_payload(std::string json) {
  EventPayload payload;
  payload.json = std::move(json);
  return payload;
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

std::string EventPayload::to_json() && {
  if (!has_text()) return std::move(json);
  std::string out = json_object_with_text(fields_json, text_key, text);
  std::string().swap(text);  // the text is written; its memory goes now, not with the payload
  return out;
}

EventPayload event_payload(AppEvent&& event) {
  return std::visit(
      [](auto&& e) -> EventPayload {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, events::QrCode>) {
          return json_payload(json_string(e.data_url));
        } else if constexpr (std::is_same_v<T, events::PtyOutput>) {
          // Nearly every byte the page receives comes through here: the text is taken over as it
          // is, and written once, where it goes (escaped into JSON, or unescaped into a window's batch).
          std::string fields = R"({"dir_id":)";
          append_json_string(fields, e.dir_id);
          fields += '}';
          EventPayload payload;
          payload.fields_json = std::move(fields);
          payload.text_key = "data";
          payload.text = std::move(e.data);
          return payload;
        } else if constexpr (std::is_same_v<T, events::PtyExit>) {
          return json_payload(json_string(e.dir_id));
        } else if constexpr (std::is_same_v<T, events::PtyRunning>) {
          return json_payload(write_record(project_to_record(e.project)));
        } else if constexpr (std::is_same_v<T, events::WsStatus>) {
          return json_payload(json_string(e.status));
        } else if constexpr (std::is_same_v<T, events::ProjectsChanged> || std::is_same_v<T, events::WsAuthError>) {
          return json_payload("null");
        } else if constexpr (std::is_same_v<T, events::QuickCommands>) {
          OrderedJson list = OrderedJson::array();
          for (const auto& command : e.commands)
            list.push_back(quick_command_to_record(command));
          return json_payload(write_record(list));
        } else if constexpr (std::is_same_v<T, events::MachineId>) {
          return json_payload(json_string(e.machine_id));
        } else if constexpr (std::is_same_v<T, events::WsAuthenticated>) {
          return json_payload(write_message(e.message));
        } else if constexpr (std::is_same_v<T, events::UpdateAvailable>) {
          return json_payload(write_message(e.info));
        } else {
          static_assert(kAlwaysFalse<T>, "every event needs a payload");
        }
      },
      std::move(event));
}

}  // namespace corvel
