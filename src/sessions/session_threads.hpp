#pragma once
// The two threads behind every session: the session thread, which owns the pseudo-terminal and the
// child, and the reader thread, which turns the terminal's output into text events. Only the spawn
// functions of pty_session.hpp start them; the pieces are declared here for them and for tests.
//
// Thread safety: each thread owns its state; they share only the event channel.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "platform/pty.hpp"
#include "sessions/pty_session.hpp"
#include "util/channel.hpp"
#include "util/result.hpp"

namespace corvel {

// Everything a session thread works with, handed over by the spawn.
struct SessionThreadState {
  Sender<PtyEvent> events;
  Receiver<std::string> input_rx;
  Receiver<TerminalSize> resize_rx;
  Receiver<KillRequest> kill_rx;
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::uint16_t rows = 24;
  std::uint16_t cols = 80;
  std::stop_token stop;  // a stop request ends the session like a closed input
};

// Sets the terminal and the child up, serves input, resize and stop requests, watches for the
// child's end, and reports on `state.events`. Never throws.
void pty_session_thread(SessionThreadState state);

// Reads the terminal's output until its end, a read error or the event channel's close. Never throws.
void pty_reader_thread(platform::PtyReader reader, Sender<PtyEvent> events);

// One read of the output, as the reader thread does it: up to `size` bytes into `buffer`, 0 at the end.
using ReadOutput = std::function<Result<std::size_t>(char* buffer, std::size_t size)>;

// The reader thread's loop over any source of output bytes.
void read_output_loop(const ReadOutput& read, Sender<PtyEvent>& events);

}  // namespace corvel
