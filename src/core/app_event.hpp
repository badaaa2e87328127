#pragma once
// Everything the native side tells the page unasked travels as one AppEvent on the bounded UI
// event channel (capacity 256).

#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/project_dir.hpp"
#include "core/quick_command.hpp"
#include "core/wire.hpp"
#include "util/channel.hpp"

namespace corvel {

namespace events {
struct QrCode {
  std::string data_url;
};
struct PtyOutput {
  std::string dir_id;
  std::string data;
};
struct PtyExit {
  std::string dir_id;
};
struct PtyRunning {
  ProjectDir project;
};
struct WsStatus {
  std::string status;
};
struct ProjectsChanged {};
struct QuickCommands {
  std::vector<QuickCommand> commands;
};
struct MachineId {
  std::string machine_id;
};
struct WsAuthenticated {
  Json message;
};
struct WsAuthError {};
struct UpdateAvailable {
  Json info;
};
}  // namespace events

// The variants in their fixed order.
using AppEvent = std::variant<events::QrCode, events::PtyOutput, events::PtyExit, events::PtyRunning, events::WsStatus,
                              events::ProjectsChanged, events::QuickCommands, events::MachineId,
                              events::WsAuthenticated, events::WsAuthError, events::UpdateAvailable>;

inline constexpr std::size_t kUiEventCapacity = 256;

using EventSender = Sender<AppEvent>;
using EventReceiver = Receiver<AppEvent>;

// The bounded channel (kUiEventCapacity) that carries UI events from the core to the forwarder.
std::pair<EventSender, EventReceiver> make_ui_event_channel();

// The name under which the page receives the event, e.g. "qr:code".
std::string_view event_name(const AppEvent& event);

// The event's JSON payload as the page receives it, as JSON text: records (a project, the quick
// commands) in field order, objects the program builds with their keys in ascending order, texts
// as write_message writes them. Takes the event over, so that no text of it is copied.
std::string event_payload(AppEvent&& event);

}  // namespace corvel
