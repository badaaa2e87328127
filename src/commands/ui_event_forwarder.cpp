#include <utility>

#include "commands/ui_commands.hpp"
#include "core/wire.hpp"

namespace corvel {

void ui_event_forwarder(EventReceiver events, const EmitJson& emit, const EmitText& emit_text) {
  std::string fields;
  while (auto event = events.recv()) {
    // A failed emit loses this one event; the forwarder goes on with the next.
    try {
      const std::string_view name = event_name(*event);
      if (auto* output = std::get_if<events::PtyOutput>(&*event); output != nullptr && emit_text) {
        fields.assign(R"({"dir_id":)");
        append_json_string(fields, output->dir_id);
        fields += '}';
        emit_text(name, fields, "data", output->data);
        continue;
      }
      emit(name, event_payload(std::move(*event)));
    } catch (...) {
    }
  }
}

}  // namespace corvel
