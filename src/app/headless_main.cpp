// Entry point of the agent.
//
// The desktop shell (window, tray icon, page) is not built yet, so this runs the agent headless:
// the core is created and initialised as the page's "init_app" would, the tick drives it, and every
// event meant for the page is written to standard output as "<name> <payload>". The link, the
// sessions started from the phone and the update check all work as in the full agent.
#include <iostream>
#include <memory>
#include <thread>

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "core/app_event.hpp"
#include "core/log.hpp"
#include "platform/process_exit.hpp"
#include "util/build_info.hpp"

int main() {
  using namespace corvel;
  platform::install_termination_handlers();
  write_log("[core] headless agent starting");

  auto [core, ui_events] = AppCore::create(build_info::kVersion);
  auto holder = std::make_shared<CoreHolder>(std::move(core));
  std::thread(core_tick_thread, holder).detach();

  auto initialised = holder->with([](AppCore& c) { c.init(); });
  if (!initialised) std::cerr << "init failed: " << initialised.error() << '\n';

  // Stands in for the page: shows what the window would show.
  while (auto event = ui_events.recv()) {
    const std::string_view name = event_name(*event);
    std::cout << name << ' ' << event_payload(std::move(*event)) << '\n' << std::flush;
  }
  platform::exit_process(0);
}
