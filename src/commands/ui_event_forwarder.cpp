#include <utility>

#include "commands/ui_commands.hpp"
#include "core/wire.hpp"

namespace corvel {

void forward_event(AppEvent&& event, const EmitJson& emit, const EmitText& emit_text) {
  const std::string_view name = event_name(event);
  if (auto* output = std::get_if<events::PtyOutput>(&event); output != nullptr && emit_text) {
    std::string fields = R"({"dir_id":)";
    append_json_string(fields, output->dir_id);
    fields += '}';
    emit_text(name, fields, "data", output->data);
    return;
  }
  emit(name, event_payload(std::move(event)));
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
