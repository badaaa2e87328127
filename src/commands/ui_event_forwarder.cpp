#include <utility>

#include "commands/ui_commands.hpp"

namespace corvel {

void ui_event_forwarder(EventReceiver events,
                        const std::function<void(std::string_view name, std::string payload_json)>& emit) {
  while (auto event = events.recv()) {
    // A failed emit loses this one event; the forwarder goes on with the next.
    try {
      const std::string_view name = event_name(*event);
      emit(name, event_payload(std::move(*event)));
    } catch (...) {
    }
  }
}

}  // namespace corvel
