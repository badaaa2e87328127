#pragma once
// The agent's one WebSocket link to the service: start it, send on it, hear from it.
//
// Thread safety: a WsClient is owned by the core and used under its lock; the event receiver is
// read by the core's pump. The link itself runs on a thread of its own.

#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "core/wire.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"
#include "util/worker_thread.hpp"

namespace corvel {

namespace ws {
struct Connected {};
struct Disconnected {};
struct Message {
  std::string type;  // "type" when it is a string, else empty
  Json value;
};
struct Error {
  std::string text;
};
}  // namespace ws

using WsEvent = std::variant<ws::Connected, ws::Disconnected, ws::Message, ws::Error>;

// An absent text is the stop value; an empty text is an ordinary message.
using OutgoingText = std::optional<std::string>;

// The core's handle on one link. Dropping it sends the stop value.
class WsClient {
 public:
  explicit WsClient(Sender<OutgoingText> tx);
  WsClient(WsClient&&) noexcept = default;
  WsClient& operator=(WsClient&&) noexcept;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient();

  // Queues one text; never blocks; lost without a report once the link has ended.
  void send_text(std::string text) const;

 private:
  mutable Sender<OutgoingText> tx_;  // empty once moved from
};

// A started link. The link thread ends once the client is dropped (or the link gave up); dropping
// `thread` joins it, so whoever takes the client out keeps the thread until the client is gone.
// Declared first, the thread is released last when the WsStart is dropped whole.
struct WsStart {
  WorkerThread thread;
  WsClient client;
  Receiver<WsEvent> events;
};

// Checks the address ("Invalid URL: ..." / "Unsupported scheme: ...") and starts the link thread.
Result<WsStart> start_ws_client(const std::string& url);

// Writes the message compactly (keys in ascending byte order) and queues it on the link.
void send_ws_json(const WsClient& client, const Json& message);

}  // namespace corvel
