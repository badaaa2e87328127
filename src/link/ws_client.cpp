// The core's side of the link: the handle, sending, starting the link thread, and the random source
// of the reconnection pause.

#include "link/ws_client.hpp"

#include <chrono>
#include <cstring>
#include <system_error>
#include <thread>

#include "link/ws_link.hpp"
#include "util/siphash.hpp"

namespace corvel {

WsClient::WsClient(std::shared_ptr<Outbox> outbox) : outbox_(std::move(outbox)) {}

WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    if (outbox_) outbox_->push_stop();  // the replaced link is told to stop
    outbox_ = std::move(other.outbox_);
  }
  return *this;
}

WsClient::~WsClient() {
  // Once the link has ended its outbox takes nothing; there is nobody left to tell.
  if (outbox_) outbox_->push_stop();
}

void WsClient::send(OutgoingMessage message) const {
  if (outbox_) (void)outbox_->push(std::move(message));
}

void WsClient::send_text(std::string text) const {
  send(OutgoingMessage{std::move(text), OutgoingKind::OneOff, {}});
}

std::vector<std::string> WsClient::take_refresh_requests() const {
  if (!outbox_) return {};
  return outbox_->take_refresh_requests();
}

std::size_t WsClient::outgoing_limit() const {
  return outbox_ ? outbox_->limit_bytes() : 0;
}

void send_ws_json(const WsClient& client, const Json& message) {
  std::string text;
  try {
    text = write_message(message);
  } catch (...) {
    return;  // a value that cannot be written is not sent
  }
  client.send(classify_outgoing(message, std::move(text)));
}

Result<WsStart> start_ws_client(const std::string& url) {
  return start_ws_client(url, WsLinkOptions{});
}

Result<WsStart> start_ws_client(const std::string& url, const WsLinkOptions& options) {
  std::string address = url;
  auto scheme = parse_url_scheme(address);
  if (!scheme) return Error{scheme.error()};
  if (*scheme != "ws" && *scheme != "wss") return Error{"Unsupported scheme: " + *scheme};

  auto [event_tx, event_rx] = unbounded_channel<WsEvent>();
  auto outbox = std::make_shared<Outbox>(options.outgoing_limit);
  WorkerThread thread;
  try {
    thread = WorkerThread(
        [address = std::move(address), event_tx = std::move(event_tx), outbox, options](std::stop_token) mutable {
          ws_runtime_thread(std::move(address), std::move(event_tx), std::move(outbox), std::move(options));
        });
  } catch (const std::system_error& e) {
    // Reported like a bad address instead of ending the caller's thread under the core's lock.
    return Error{std::string("failed to spawn thread: ") + e.what()};
  }
  return WsStart{std::move(thread), WsClient(std::move(outbox)), std::move(event_rx)};
}

std::uint64_t random_u64() {
  // The 128-bit count of nanoseconds, least significant byte first; its upper half is zero until
  // long after 2262. A clock before 1970 gives a negative count, whose bit pattern serves as well
  // as any other input: the pause stays within its bounds either way.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  unsigned char bytes[16] = {};
  for (int i = 0; i < 8; ++i)
    bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  return siphash13(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::chrono::milliseconds reconnect_pause(std::uint64_t r, const WsLinkOptions& options) {
  auto spread = static_cast<std::uint64_t>(options.pause_spread.count());
  auto extra = spread == 0 ? 0 : r % spread;
  return options.pause_floor + std::chrono::milliseconds(static_cast<std::int64_t>(extra));
}

}  // namespace corvel
