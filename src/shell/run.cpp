#include "shell/run.hpp"

#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "commands/ui_commands.hpp"
#include "platform/instance_guard.hpp"
#include "platform/process_exit.hpp"
#include "platform/thread_stack.hpp"
#include "shell/app_manifest.hpp"
#include "shell/capabilities.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/tray.hpp"
#include "util/build_info.hpp"
#include "webview/application.hpp"
#include "webview/plugins.hpp"

namespace corvel::shell {
namespace {

constexpr std::size_t kContextThreadStack = 8u << 20;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  platform::exit_process(101);
}

void show_main_window(webview::App& app) {
  if (!app.has_window(kMainWindow)) return;
  app.show_window(kMainWindow);
  app.focus_window(kMainWindow);
}

void on_tray_item(webview::App app, const std::string& id) {
  if (id == "show") {
    show_main_window(app);
  } else if (id == "quit") {
    app.exit(0);
  }
}

Status setup_app(webview::App& app) {
  auto [core, ui_events] = AppCore::create(build_info::kVersion);
  auto holder = std::make_shared<CoreHolder>(std::move(core));
  auto event_rx = std::make_shared<EventRxState>(std::move(ui_events));
  app.manage(holder);
  app.manage(event_rx);

  // The first "init_app" hands over the channel's receiving end; the forwarder then emits every
  // event into the page for the rest of the process (it ends with the process).
  webview::App handle = app;
  auto start_forwarder = [handle](EventReceiver events) {
    std::thread([handle, events = std::move(events)]() mutable {
      webview::App target = handle;
      // The payload is JSON text from the one encoder; it goes to the page as it is. A failed emit
      // loses that one event.
      ui_event_forwarder(std::move(events), [&target](std::string_view name, std::string payload_json) {
        (void)target.emit(name, std::move(payload_json));
      });
    }).detach();
  };
  app.manage(std::make_shared<UiCommands>(holder, event_rx, std::move(start_forwarder)));

  const auto& icon = app.context().default_window_icon;
  if (!icon) fatal("the application has no default window icon");
  if (auto tray = create_tray(*icon, kDisplayName, [handle](const std::string& id) { on_tray_item(handle, id); });
      !tray) {
    return tray;
  }

  webview::WindowOptions window;
  window.label = std::string(kMainWindow);
  window.page = "index.html";
  window.title = std::string(kDisplayName) + " v" + build_info::kVersion;
  window.width = 960;
  window.height = 700;
  window.min_width = 700;
  window.min_height = 500;
  if (auto created = app.create_window(window); !created) return created;

  std::thread(core_tick_thread, holder).detach();  // drives the core until the process ends
  return Ok{};
}

bool invoke_handler(webview::App& app, webview::Invoke& call) {
  auto commands = app.state<UiCommands>();
  if (!commands) return false;
  // The responder is copied: when the command is not one of ours, the layer still answers with it.
  return commands->invoke(call.command, std::move(call.args), call.respond);
}

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

void run(int argc, char** argv) {
  // Nothing of the application happens before the guard: a second start ends here, silently.
  if (platform::acquire_instance_guard().state == platform::InstanceGuardState::AlreadyRunning) {
    std::fflush(stdout);
    std::_Exit(0);
  }
  // From here on, whatever ends the process also ends the programs the sessions started.
  platform::install_termination_handlers();

  const bool automation = has_argument(argc, argv, "--automation");
  webview::Builder builder;
  builder.plugin(webview::opener_plugin(true))
      .plugin(webview::dialog_plugin())
      .setup(setup_app)
      .invoke_handler(invoke_handler)
      .automation(automation);

  std::optional<webview::AppContext> context;
  auto started = platform::run_on_thread_with_stack(kContextThreadStack, "context-builder", [&context] {
    try {
      context = create_generated_context(embedded_asset_table());
    } catch (...) {
      context.reset();
    }
  });
  if (!started) fatal("unable to create thread with 8MiB stack: " + started.error());
  if (!context) fatal("the generated application context failed while it was being created");

  if (!webview::display_available()) {
    std::fprintf(stderr, "corvel: no graphical display available (set DISPLAY, or run it under xvfb-run)\n");
    platform::exit_process(1);
  }
  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while running the application: " + app.error());
  int code = app->run();
  platform::exit_process(code);
}

}  // namespace corvel::shell
