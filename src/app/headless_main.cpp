// The agent without a window, kept as a tool for tests and benchmarks: the core is created and
// initialised as the page's "init_app" would, the tick drives it, and every event meant for the page
// is written to standard output as "<name> <payload>". The link, the sessions started from the
// phone and the update check work as in the desktop agent (src/shell/run.cpp).
//
// It ends in order, every session's program included, once the reader of its standard output is
// gone; SIGTERM, SIGINT and SIGHUP end it at once, and its programs with it.
#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "core/app_event.hpp"
#include "core/log.hpp"
#include "platform/guardian.hpp"
#include "platform/process_exit.hpp"
#include "util/build_info.hpp"

namespace {

using namespace corvel;

// How often the agent looks whether its standard output's reader is still there while no event
// comes.
constexpr std::chrono::milliseconds kOutputCheck{200};

// Writes the page's events until the reader goes or the core sends no more.
void stand_in_for_the_page(EventReceiver& events) {
  for (;;) {
    auto event = events.recv_timeout(kOutputCheck);
    if (event.status == RecvStatus::Disconnected) return;
    if (!event.ok()) {
      // Nothing to write, so no failed write would tell: ask.
      if (platform::standard_output_gone()) {
        write_log("[core] standard output closed: the headless agent ends");
        return;
      }
      continue;
    }
    std::cout << event_name(*event.value) << ' ' << event_payload(std::move(*event.value)).to_json() << '\n'
              << std::flush;
    if (!std::cout) {
      write_log("[core] standard output closed: the headless agent ends");
      return;
    }
  }
}

}  // namespace

int main() {
  // First, while the process has one thread: the guardian is a fork of it.
  if (auto guardian = platform::start_guardian(); !guardian) {
    write_log("[core] running without the guardian: " + guardian.error());
  }
  platform::install_termination_handlers();
  platform::watch_standard_output();
  write_log("[core] headless agent starting");
  {
    auto [core, ui_events] = AppCore::create(build_info::kVersion);
    auto holder = std::make_shared<CoreHolder>(std::move(core));
    std::optional<EventReceiver> events(std::move(ui_events));
    std::jthread tick([holder](std::stop_token stop) { run_core_ticks(*holder, std::move(stop)); });

    auto initialised = holder->with([](AppCore& c) { c.init(); });
    if (!initialised) write_error_line("init failed: " + initialised.error());

    stand_in_for_the_page(*events);

    // The end, in the order that waits for nothing: events are no longer taken (senders drop them
    // instead of waiting for room), the tick stops, then the core ends its link and its sessions.
    events.reset();
    tick.request_stop();
    tick.join();
    holder.reset();
  }
  write_log("[core] headless agent ended in order");
  std::cout.flush();
  return 0;
}
