#include <utility>

#include "commands/ui_commands.hpp"

namespace corvel {

void forward_event(AppEvent&& event, const EmitJson& emit, const EmitText& emit_text) {
  const std::string_view name = event_name(event);
  EventPayload payload = event_payload(std::move(event));
  if (payload.has_text() && emit_text) {
    emit_text(name, payload.fields_json, payload.text_key, payload.text);
    return;
  }
  emit(name, std::move(payload).to_json());
}

void ui_event_forwarder(EventReceiver events, const EmitJson& emit, const EmitText& emit_text,
                        const std::stop_token& stop) {
  while (auto event = events.recv(stop)) {
    // A failed emit loses this one event; the forwarder goes on with the next.
    try {
      forward_event(std::move(*event), emit, emit_text);
    } catch (...) {
    }
  }
}

}  // namespace corvel
