#pragma once
// The updater's one HTTP GET, shared by the manifest check and the installer download: libcurl with
// its defaults ("Accept: */*", no User-Agent, peer and host-name verification against the system's
// roots, the proxy from the environment), http and https only, redirects followed up to 10 times.
// The body is handed to a sink piece by piece as it arrives; nothing is kept here.
//
// Thread safety: no shared state beyond curl's one-time global set-up; any number of calls may run
// at once on any threads.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace corvel::updater_detail {

struct HttpGetOptions {
  // Bounds the whole exchange, from connecting to the last byte of the body; none when absent.
  std::optional<std::chrono::milliseconds> total_timeout = std::nullopt;
  // Ends a transfer that has received nothing for this long (connecting included); none when absent.
  std::optional<std::chrono::seconds> stall_timeout = std::nullopt;
};

// Takes one piece of the body; false stops the transfer (the sink keeps its own reason).
using BodySink = std::function<bool(std::string_view piece)>;

// One GET of `url`. Any HTTP status counts as an answer: its body goes to `sink`. Errors carry the
// client's own description: an address that does not parse or has no host, a failed connection,
// TLS or protocol failure, the time-out, or a transfer the sink stopped.
Status http_get(const std::string& url, const HttpGetOptions& options, const BodySink& sink);

}  // namespace corvel::updater_detail
