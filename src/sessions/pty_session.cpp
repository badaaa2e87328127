#include "sessions/pty_session.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.hpp"
#include "platform/pty.hpp"
#include "sessions/output_decoder.hpp"
#include "sessions/session_threads.hpp"

namespace corvel {
namespace {

using namespace std::chrono_literals;

// How long the session thread waits for input before it looks at resizes, stops and the child.
constexpr auto kInputWait = 100ms;
// A stop types "exit" and gives the program this long to leave by itself before it is killed.
constexpr auto kStopGrace = 500ms;
// A child still running when the session ends without a stop request is hung up and gets this long.
constexpr auto kHangupGrace = 500ms;
// A program that does not read its input holds the session thread up no longer than this per text.
constexpr auto kInputPatience = 2s;

void log_line(const std::string& text) {
  write_log("[PTY-win] " + text);
}

// The reader thread must not outlive the session thread: whatever way the session thread leaves,
// the output is told to finish and the reader is waited for.
class ReaderJoin {
 public:
  ReaderJoin(platform::PtyMaster& master, std::thread& thread) : master_(master), thread_(thread) {}
  ReaderJoin(const ReaderJoin&) = delete;
  ReaderJoin& operator=(const ReaderJoin&) = delete;
  ~ReaderJoin() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    master_.finish_output();
    thread_.join();
  }

 private:
  platform::PtyMaster& master_;
  std::thread& thread_;
};

// A child the session did not see end by itself is hung up and collected when the thread leaves,
// so that no process or zombie is left behind.
class ChildRelease {
 public:
  explicit ChildRelease(platform::PtyChild& child) : child_(child) {}
  ChildRelease(const ChildRelease&) = delete;
  ChildRelease& operator=(const ChildRelease&) = delete;
  ~ChildRelease() { child_.end(kHangupGrace); }

 private:
  platform::PtyChild& child_;
};

void run_session(SessionThreadState& state) {
  auto opened = platform::open_pty(TerminalSize{state.cols, state.rows});
  if (!opened) {
    log_line("openpty error: " + opened.error());
    (void)state.events.post(pty::Error{"openpty: " + opened.error()});
    return;
  }
  platform::PtyMaster master = std::move(opened->master);
  platform::PtySlave slave = std::move(opened->slave);

  platform::PtyCommand command(state.program);
  for (const auto& arg : state.args)
    command.arg(arg);
  if (state.cwd) command.set_cwd(*state.cwd);
  command.set_env("TERM", "xterm-256color");
  command.set_env("COLORTERM", "truecolor");
  command.set_env("FORCE_COLOR", "3");

  auto spawned = slave.spawn(command);
  if (!spawned) {
    log_line("spawn error: " + spawned.error());
    (void)state.events.post(pty::Error{"spawn: " + spawned.error()});
    return;
  }
  platform::PtyChild child = std::move(*spawned);
  ChildRelease child_release(child);
  log_line("spawn OK (" + std::string(platform::pty_backend_name()) + ")");
  (void)state.events.post(pty::Started{});

  auto reader = master.clone_reader();
  if (!reader) {
    log_line("clone_reader error: " + reader.error());
    (void)state.events.post(pty::Error{"reader: " + reader.error()});
    return;
  }
  std::thread reader_thread;
  ReaderJoin reader_join(master, reader_thread);
  try {
    reader_thread = std::thread(pty_reader_thread, std::move(*reader), state.events);
  } catch (const std::system_error& error) {
    // Without a reader nobody would see the output; the session ends like one whose reader failed.
    log_line(std::string("reader thread error: ") + error.what());
    (void)state.events.post(pty::Error{std::string("reader: ") + error.what()});
    return;
  }

  // Without a writer the session still runs; input and the stop text are dropped.
  std::optional<platform::PtyWriter> writer;
  if (auto taken = master.take_writer()) writer = std::move(*taken);

  auto stop_child = [&] {
    if (writer) {
      (void)writer->write_all("exit\r\n", kInputPatience);
      (void)writer->flush();
    }
    std::this_thread::sleep_for(kStopGrace);
    (void)child.kill();
  };

  std::optional<std::uint32_t> exit_code;
  for (;;) {
    auto input = state.input_rx.recv_timeout(kInputWait);
    if (input.ok()) {
      if (writer) {
        (void)writer->write_all(*input.value, kInputPatience);
        (void)writer->flush();
      }
    } else if (input.status == RecvStatus::Disconnected || state.stop.stop_requested()) {
      // The handle is gone; a stop request sent just before it still counts.
      if (state.kill_rx.try_recv().ok()) stop_child();
      break;
    }

    if (auto size = state.resize_rx.try_recv(); size.ok()) {
      (void)master.resize(*size.value);
    }

    if (state.kill_rx.try_recv().ok()) {
      stop_child();
      break;
    }

    auto polled = child.try_wait();
    if (!polled) break;
    if (*polled) {
      exit_code = **polled;
      log_line("exited code=" + std::to_string(*exit_code));
      break;
    }
  }

  // Collect the child (hanging it up when the session ends without it having ended), then let the
  // reader deliver the last output before the exit is reported: the pump stops at the exit event,
  // so output behind it would be lost.
  child.end(kHangupGrace);
  reader_join.join();
  if (exit_code) (void)state.events.post(pty::Exit{*exit_code});
  log_line("thread done");
  writer.reset();
}

}  // namespace

void read_output_loop(const ReadOutput& read, Sender<PtyEvent>& events) {
  OutputDecoder decoder;
  std::uint32_t reads = 0;
  for (;;) {
    auto got = read(decoder.space(), OutputDecoder::kReadSize);
    if (!got) {
      log_line("reader error: " + got.error());
      return;
    }
    if (*got == 0) {
      if (decoder.has_carry()) (void)events.post(pty::Output{decoder.finish()});
      log_line("reader EOF after " + std::to_string(reads) + " reads");
      return;
    }
    ++reads;
    if (reads <= 3) log_line("read #" + std::to_string(reads) + " bytes=" + std::to_string(*got));
    if (!events.post(pty::Output{decoder.take(*got)})) {
      log_line("reader channel send failed");
      return;
    }
  }
}

void pty_reader_thread(platform::PtyReader reader, Sender<PtyEvent> events) {
  try {
    read_output_loop([&](char* buffer, std::size_t size) { return reader.read(buffer, size); }, events);
  } catch (const std::exception& error) {
    log_line(std::string("reader failed: ") + error.what());
  } catch (...) {
    log_line("reader failed");
  }
}

void pty_session_thread(SessionThreadState state) {
  try {
    run_session(state);
  } catch (const std::exception& error) {
    log_line(std::string("session thread failed: ") + error.what());
  } catch (...) {
    log_line("session thread failed");
  }
}

PtyHandle spawn_pty_session(const std::string& program, const std::vector<std::string>& args,
                            const std::optional<std::string>& cwd, std::uint16_t cols, std::uint16_t rows,
                            Sender<PtyEvent> events) {
  auto [input_tx, input_rx] = unbounded_channel<std::string>();
  auto [kill_tx, kill_rx] = unbounded_channel<KillRequest>();
  auto [resize_tx, resize_rx] = unbounded_channel<TerminalSize>();
  Sender<PtyEvent> events_tx = events;

  SessionThreadState state{
      std::move(events), std::move(input_rx), std::move(resize_rx), std::move(kill_rx), program, args, cwd, rows, cols, std::stop_token()};
  WorkerThread thread;
  try {
    thread = WorkerThread([state = std::move(state)](std::stop_token stop) mutable {
      state.stop = std::move(stop);
      pty_session_thread(std::move(state));
    });
  } catch (const std::system_error& error) {
    // The caller has no failure result to look at; the session reports it like a failed spawn.
    log_line(std::string("session thread error: ") + error.what());
    (void)Sender<PtyEvent>(events_tx).post(pty::Error{std::string("spawn: ") + error.what()});
  }
  return PtyHandle{std::move(input_tx), std::move(kill_tx), std::move(resize_tx), std::move(events_tx),
                   std::move(thread)};
}

PtyHandle spawn_shell_command(const std::string& command_line, const std::optional<std::string>& cwd,
                              std::uint16_t cols, std::uint16_t rows, Sender<PtyEvent> events) {
  return spawn_pty_session("/bin/sh", {"-c", command_line}, cwd, cols, rows, std::move(events));
}

}  // namespace corvel
