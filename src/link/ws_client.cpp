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

WsClient::WsClient(Sender<OutgoingText> tx) : tx_(std::move(tx)) {}

WsClient& WsClient::operator=(WsClient&& other) noexcept {
  if (this != &other) {
    if (tx_) (void)tx_.send(std::nullopt);  // the replaced link is told to stop
    tx_ = std::move(other.tx_);
  }
  return *this;
}

WsClient::~WsClient() {
  // A failed send means the bridge is gone already; there is nobody left to tell.
  if (tx_) (void)tx_.send(std::nullopt);
  tx_.reset();
}

void WsClient::send_text(std::string text) const {
  if (tx_) (void)tx_.send(OutgoingText(std::move(text)));
}

void send_ws_json(const WsClient& client, const Json& message) {
  std::string text;
  try {
    text = write_message(message);
  } catch (...) {
    return;  // a value that cannot be written is not sent
  }
  client.send_text(std::move(text));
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
  auto [out_tx, out_rx] = unbounded_channel<OutgoingText>();
  WorkerThread thread;
  try {
    thread = WorkerThread([address = std::move(address), event_tx = std::move(event_tx), out_rx = std::move(out_rx),
                           options](std::stop_token) mutable {
      ws_runtime_thread(std::move(address), std::move(event_tx), std::move(out_rx), std::move(options));
    });
  } catch (const std::system_error& e) {
    // Reported like a bad address instead of ending the caller's thread under the core's lock.
    return Error{std::string("failed to spawn thread: ") + e.what()};
  }
  return WsStart{std::move(thread), WsClient(std::move(out_tx)), std::move(event_rx)};
}

std::uint64_t random_u64() {
  // The 128-bit count of nanoseconds, least significant byte first; its upper half is zero until
  // long after 2262. A clock before 1970 gives a negative count, whose bit pattern serves as well
  // as any other input: the pause stays within its bounds either way.
  auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  auto nanos = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
  unsigned char bytes[16] = {};
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  return siphash13(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::chrono::milliseconds reconnect_pause(std::uint64_t r, const WsLinkOptions& options) {
  auto spread = static_cast<std::uint64_t>(options.pause_spread.count());
  auto extra = spread == 0 ? 0 : r % spread;
  return options.pause_floor + std::chrono::milliseconds(static_cast<std::int64_t>(extra));
}

}  // namespace corvel
