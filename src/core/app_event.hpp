#pragma once
// Everything the native side tells the page unasked travels as one AppEvent on the bounded UI
// event channel (capacity 256).

#include <functional>
#include <optional>
#include <stop_token>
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

// Where one session's events for the page go, in order. By default they share the UI event channel;
// the window gives each session a lane of its own instead, so that waiting for the page to take one
// session's output holds up no other session.
class SessionEvents {
 public:
  // Delivers one event; waits while there is no room for it, and answers false once it cannot be
  // delivered (nobody takes events any more, or `stop` was requested while it waited).
  using Post = std::function<bool(AppEvent&& event, const std::stop_token& stop)>;

  SessionEvents(EventSender channel);  // NOLINT(google-explicit-constructor): the default way
  explicit SessionEvents(Post post);

  bool post(AppEvent event, const std::stop_token& stop = {});

 private:
  std::optional<EventSender> channel_;
  Post post_;
};

// The name under which the page receives the event, e.g. "qr:code".
std::string_view event_name(const AppEvent& event);

// An event's payload as the page receives it, from the one encoder that every sender uses (the
// window's forwarder and session lanes, the headless agent). Most payloads are JSON text. A
// session's output keeps its text apart, `fields_json` ({"dir_id": ...}) and `text_key` ("data")
// beside it, so that a window can hand the text to its page unescaped; `to_json` writes it whole.
struct EventPayload {
  std::string json;           // the payload, when there is no `text_key`
  std::string fields_json;    // with a `text_key`: the payload is this JSON object with
  std::string_view text_key;  //   `text_key` set to `text`
  std::string text;

  bool has_text() const { return !text_key.empty(); }
  // The payload as JSON text: records (a project, the quick commands) in field order, objects the
  // program builds with their keys in ascending order, texts as write_message writes them. Takes
  // the text over, so that its memory goes as soon as it is written.
  std::string to_json() &&;
};

// The event's payload. Takes the event over, so that no text of it is copied.
EventPayload event_payload(AppEvent&& event);

}  // namespace corvel
