#pragma once
// A project running in a pseudo-terminal: spawn it, type into it, resize it, stop it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/channel.hpp"

namespace corvel {

namespace pty {
struct Output { std::string text; };   // console output, whole UTF-8 characters
struct Exit { std::uint32_t code; };   // the child ended by itself
struct Error { std::string text; };    // "openpty: ...", "spawn: ...", "reader: ..."
struct Started {};
}  // namespace pty

using PtyEvent = std::variant<pty::Output, pty::Exit, pty::Error, pty::Started>;

struct KillRequest {};
using TerminalSize = std::pair<std::uint16_t, std::uint16_t>;  // cols, rows

// The senders into a session thread. Holding events_tx keeps the event channel open.
struct PtyHandle {
  Sender<std::string> input_tx;
  Sender<KillRequest> kill_tx;
  Sender<TerminalSize> resize_tx;
  Sender<PtyEvent> events_tx;
};

// Starts a session thread for `program` with `args`; returns at once. Everything that happens later
// (started, output, exit, failure) arrives on `events`.
PtyHandle spawn_pty_session(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::string>& cwd, std::uint16_t cols, std::uint16_t rows,
                            Sender<PtyEvent> events);

// Runs a command line through the system shell ("/bin/sh" "-c" here).
PtyHandle spawn_shell_command(const std::string& command_line, const std::optional<std::string>& cwd,
                              std::uint16_t cols, std::uint16_t rows, Sender<PtyEvent> events);

}  // namespace corvel
