#pragma once
// A project running in a pseudo-terminal: spawn it, type into it, resize it, stop it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/channel.hpp"
#include "util/terminal_size.hpp"
#include "util/worker_thread.hpp"

namespace corvel {

namespace pty {
// Terminal output, whole UTF-8 characters; may be empty.
struct Output {
  std::string text;
};
// The child ended by itself (exit status, or 128 + signal); comes after all of its output.
struct Exit {
  std::uint32_t code;
};
// The session could not be set up: "openpty: ...", "spawn: ...", "reader: ...".
struct Error {
  std::string text;
};
// The child runs; comes before any output.
struct Started {};
}  // namespace pty

using PtyEvent = std::variant<pty::Output, pty::Exit, pty::Error, pty::Started>;

struct KillRequest {};

// The senders into a session thread: text typed exactly as sent, a stop request, a new size (cols,
// rows), and the session thread itself. Holding events_tx keeps the event channel open. Sends never
// block; once the session has ended they are lost without a fault. Dropping the handle closes the
// senders first and then joins the session thread, which by then is hanging its child up (a stop
// request sent before is honoured). An owner that must not wait moves `thread` elsewhere first.
//
// Thread safety: the senders may be used from any thread, each Sender object by one thread at a time;
// the thread handle by its owner.
struct PtyHandle {
  Sender<std::string> input_tx;
  Sender<KillRequest> kill_tx;
  Sender<TerminalSize> resize_tx;
  Sender<PtyEvent> events_tx;
  WorkerThread thread;  // last: released after the senders
};

// Starts a session thread for `program` (a path, or a name looked up along PATH) with `args` in a
// terminal of cols x rows; returns at once. Everything that happens later (started, output, exit,
// failure) arrives on `events`. The child starts in `cwd` when that is an existing directory, else in
// the user's home folder, else in the agent's current directory, with TERM, COLORTERM and
// FORCE_COLOR set over the agent's environment. The session ends:
//  - by itself: Exit, after the child's last output;
//  - on a stop request: "exit\r\n" is typed, the child's process group killed 500 ms later, no Exit;
//  - when every input sender is gone without a stop request: the child is hung up (and killed if it
//    stays), no Exit;
//  - when it cannot be set up: Error.
// Descendants that keep the terminal open after the child ended delay the end by a few seconds at most.
PtyHandle spawn_pty_session(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::string>& cwd, std::uint16_t cols, std::uint16_t rows,
                            Sender<PtyEvent> events);

// Runs a command line through the system shell ("/bin/sh" "-c" here).
PtyHandle spawn_shell_command(const std::string& command_line, const std::optional<std::string>& cwd,
                              std::uint16_t cols, std::uint16_t rows, Sender<PtyEvent> events);

}  // namespace corvel
