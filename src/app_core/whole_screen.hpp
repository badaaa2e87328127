#pragma once
// Shared by the core's own files (the pump and the service's messages); not for other callers.

#include <string>

#include "canvas/terminal_canvas.hpp"
#include "core/wire.hpp"
#include "link/ws_client.hpp"

namespace corvel {

// A session's whole screen for the phone ("output" "full"); its later diffs build on it, so the
// whole canvas counts as sent. The link can never send a message larger than its bound, so a larger
// screen has its longest lines cut.
Json whole_screen_message(const std::string& id, TerminalCanvas& canvas, const WsClient& link);

}  // namespace corvel
