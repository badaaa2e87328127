#pragma once
// The link's inner pieces, for the link's own sources and its tests: the tunable limits, the
// address readers and the random source of the reconnection pause.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "link/ws_client.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace corvel {

// Room for a project list of thousands of projects and the screens of every session many times over;
// far below what would matter to the user's memory.
inline constexpr std::size_t kOutgoingLimitBytes = std::size_t{16} << 20;

// Limits of one link. The defaults are the product's; tests shorten them.
struct WsLinkOptions {
  // Every attempt but the first waits pause_floor + (random mod pause_spread).
  std::chrono::milliseconds pause_floor{5000};
  std::chrono::milliseconds pause_spread{5000};
  // Bounds each of the TCP connect, the TLS handshake and the WebSocket opening and closing
  // handshakes, so that a service that accepts and then stays silent cannot hold the link.
  std::chrono::milliseconds handshake_timeout{30000};
  // What the link may hold for sending, in bytes (outbox.hpp).
  std::size_t outgoing_limit = kOutgoingLimitBytes;
  // Called as the link thread's last act, after it has let go of everything; lets tests wait
  // for a link that nobody joins.
  std::function<void()> on_thread_end;
  // Called on the link thread after each message from the service (and each connection) is queued
  // as an event, so that the event's reader can wake up at once. Must not block.
  std::function<void()> on_event;
};

inline constexpr std::uint32_t kMaxConnectAttempts = 10;

// start_ws_client with other limits than the defaults.
Result<WsStart> start_ws_client(const std::string& url, const WsLinkOptions& options);

// Reads the scheme of an absolute URL the way a browser's URL parser does: lower-cased, without the
// colon. Fails with "Invalid URL: <reason>" when the text is no absolute URL.
Result<std::string> parse_url_scheme(std::string_view url);

// Where one connection attempt dials, read from the address text as written.
struct DialTarget {
  bool secure = false;
  std::string host;         // without brackets for an IPv6 literal
  std::string port;         // the address's port, else 443 (wss) or 80 (ws)
  std::string host_header;  // the Host header: host, with ":port" when the address names one
  std::string target;       // path and query, "/" when empty
};

// Reads scheme, host, port and path from the address text. Only "ws" and "wss" as written (lower
// case) are known; anything else fails with the connect error's description.
Result<DialTarget> parse_dial_target(std::string_view url);

// A fresh pseudo-random number: SipHash-1-3 (key zero) of the clock's nanoseconds since 1970.
std::uint64_t random_u64();

// The pause before attempt `n` (n > 0) for the random value r.
std::chrono::milliseconds reconnect_pause(std::uint64_t r, const WsLinkOptions& options);

// The link thread's body: runs the connection loop on a single-threaded runtime until it ends.
void ws_runtime_thread(std::string url, Sender<WsEvent> events, std::shared_ptr<Outbox> outbox, WsLinkOptions options);

}  // namespace corvel
