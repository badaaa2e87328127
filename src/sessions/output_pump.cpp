#include "sessions/output_pump.hpp"

#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include "core/log.hpp"

namespace corvel {
namespace {

// The session is over for the window and for the core.
void report_end(SessionEvents& ui_events, Sender<SessionExit>& exit_tx, const std::string& dir_id,
                SessionSerial serial, const std::stop_token& stop) noexcept {
  try {
    // The window first: once the core has the exit, it stops this pump.
    (void)ui_events.post(events::PtyExit{dir_id}, stop);
    (void)exit_tx.post(SessionExit{dir_id, serial}, stop);
  } catch (...) {
    // Out of memory while reporting: nothing more can be done from here.
  }
}

}  // namespace

// The thread body owns its copies of the id and the project for as long as it runs.
// NOLINTBEGIN(performance-unnecessary-value-param)
void pty_output_pump(std::stop_token stop, Receiver<PtyEvent> events, SessionEvents ui_events,
                     Sender<SessionOutput> output_tx, Sender<SessionExit> exit_tx, std::string dir_id,
                     SessionSerial serial, ProjectDir project, std::shared_ptr<WakeSignal> wake) {
  // NOLINTEND(performance-unnecessary-value-param)
  try {
    std::uint32_t outputs = 0;
    auto count_output = [&](const pty::Output& output) {
      if (++outputs <= 3) {
        write_log("[pty] output #" + std::to_string(outputs) + " len=" + std::to_string(output.text.size()));
      }
    };
    std::optional<PtyEvent> held;  // taken while joining output, handled next
    while (!stop.stop_requested()) {
      auto event = held ? std::exchange(held, std::nullopt) : events.recv(stop);
      if (!event) break;
      if (auto* output = std::get_if<pty::Output>(&*event)) {
        count_output(*output);
        // Output that waits already joins this piece: under a flood the window and the core get
        // fewer, larger pieces; a program that prints now and then still gets each piece at once.
        while (output->text.size() < kJoinedOutputLimit) {
          auto more = events.try_recv();
          if (!more.ok()) break;
          auto* next = std::get_if<pty::Output>(&*more.value);
          if (!next) {
            held = std::move(more.value);
            break;
          }
          count_output(*next);
          output->text += next->text;
        }
        // The core first, and at once: the phone's screen never waits for the window, and output
        // that answers the phone's input is taken in now rather than at the core's next period.
        (void)output_tx.post(SessionOutput{dir_id, serial, output->text}, stop);
        if (wake) wake->ring();
        (void)ui_events.post(events::PtyOutput{dir_id, std::move(output->text)}, stop);
      } else if (std::holds_alternative<pty::Exit>(*event)) {
        write_log("[pty] exit after " + std::to_string(outputs) + " outputs");
        report_end(ui_events, exit_tx, dir_id, serial, stop);
        return;
      } else if (auto* error = std::get_if<pty::Error>(&*event)) {
        write_error_line("[PTY] error: " + error->text);
        report_end(ui_events, exit_tx, dir_id, serial, stop);
        return;
      } else {
        (void)ui_events.post(events::PtyRunning{project}, stop);
      }
    }
  } catch (const std::exception& error) {
    // Nobody would carry this session's events any more: end it for the window and the core, which
    // then drops it and so ends its threads.
    write_log(std::string("[pty] output pump failed: ") + error.what());
    report_end(ui_events, exit_tx, dir_id, serial, stop);
  } catch (...) {
    write_log("[pty] output pump failed");
    report_end(ui_events, exit_tx, dir_id, serial, stop);
  }
}

WorkerThread start_output_pump(Receiver<PtyEvent> events, SessionEvents ui_events, Sender<SessionOutput> output_tx,
                               Sender<SessionExit> exit_tx, std::string dir_id, SessionSerial serial,
                               ProjectDir project, std::shared_ptr<WakeSignal> wake) {
  // Kept to report the session's end should no thread be available for the pump.
  SessionEvents ui_events_spare = ui_events;
  Sender<SessionExit> exit_tx_spare = exit_tx;
  std::string dir_id_spare = dir_id;
  try {
    return WorkerThread([events = std::move(events), ui_events = std::move(ui_events),
                         output_tx = std::move(output_tx), exit_tx = std::move(exit_tx), dir_id = std::move(dir_id),
                         serial, project = std::move(project), wake = std::move(wake)](std::stop_token stop) mutable {
      pty_output_pump(std::move(stop), std::move(events), std::move(ui_events), std::move(output_tx),
                      std::move(exit_tx), std::move(dir_id), serial, std::move(project), std::move(wake));
    });
  } catch (const std::exception& error) {
    write_log(std::string("[pty] output pump thread error: ") + error.what());
    report_end(ui_events_spare, exit_tx_spare, dir_id_spare, serial, std::stop_token());
    return WorkerThread();
  }
}

}  // namespace corvel
