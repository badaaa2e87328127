#pragma once
// The agent's one WebSocket link to the service: start it, send on it, hear from it.
//
// Thread safety: a WsClient is owned by the core and used under its lock; the event receiver is
// read by the core's pump. The link itself runs on a thread of its own.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/wire.hpp"
#include "link/outbox.hpp"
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

// The core's handle on one link. Dropping it sends the stop value.
class WsClient {
 public:
  explicit WsClient(std::shared_ptr<Outbox> outbox);
  WsClient(WsClient&&) noexcept = default;
  WsClient& operator=(WsClient&&) noexcept;
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;
  ~WsClient();

  // Queues one message; never blocks; lost without a report once the link has ended.
  void send(OutgoingMessage message) const;
  // Queues one text as a one-off message.
  void send_text(std::string text) const;

  // Sessions whose screen diffs the link had to drop and that it now has room for: the caller
  // sends each one's whole screen at once.
  std::vector<std::string> take_refresh_requests() const;

  // What the link may hold for sending, in bytes: no message larger than this can ever go out.
  std::size_t outgoing_limit() const;

 private:
  std::shared_ptr<Outbox> outbox_;  // empty once moved from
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

// Writes the message compactly (keys in ascending byte order) and queues it on the link, sorted
// by what it stands for (classify_outgoing).
void send_ws_json(const WsClient& client, const Json& message);

}  // namespace corvel
