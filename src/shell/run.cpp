#include "shell/run.hpp"

#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "app_core/app_core.hpp"
#include "app_core/core_tick.hpp"
#include "commands/ui_commands.hpp"
#include "core/log.hpp"
#include "platform/guardian.hpp"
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
  write_error_line(message);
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

// What the shell owns beside the window: the core, the page's commands and the two threads that
// the main loop does not run (the core's tick and the UI event forwarder). The web-view layer holds
// none of it, so nothing it keeps alive keeps the agent alive; `end` releases it all, in order,
// once the main loop has returned.
//
// Thread safety: `setup` and `end` run on the main thread; `invoke` on the main thread while the
// loop runs; the forwarder is started from whichever thread the first "init_app" comes on.
class Agent {
 public:
  Agent() = default;
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;
  ~Agent() { end(); }

  Status setup(webview::App& app) {
    auto [core, ui_events] = AppCore::create(build_info::kVersion);
    // Each session's events travel on a lane of their own (the session's id), emitted from its
    // output pump's thread: waiting for the page to take one session's output holds up neither the
    // other sessions nor the rest of the events, which the forwarder emits on the lane "".
    core.set_session_event_lanes([handle = webview::App(app)](const std::string& dir_id) {
      return SessionEvents([app = handle, lane = dir_id](AppEvent&& event, const std::stop_token& stop) mutable {
        bool delivered = false;
        try {
          forward_event(
              std::move(event),
              [&](std::string_view name, std::string payload_json) {
                delivered = static_cast<bool>(app.emit(name, std::move(payload_json), lane, stop));
              },
              [&](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
                delivered = static_cast<bool>(app.emit_text(name, fields_json, key, text, lane, stop));
              });
        } catch (...) {
          // Out of memory while encoding: this one event is lost, as a failed emit.
        }
        return delivered;
      });
    });
    core_ = std::make_shared<CoreHolder>(std::move(core));
    auto event_rx = std::make_shared<EventRxState>(std::move(ui_events));
    // The first "init_app" hands over the channel's receiving end; the forwarder then emits every
    // event into the page until the core is gone.
    commands_ = std::make_unique<UiCommands>(
        core_, std::move(event_rx),
        [this, handle = webview::App(app)](EventReceiver events) { start_forwarder(handle, std::move(events)); });

    webview::App handle = app;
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

    tick_ = std::jthread([core = core_](std::stop_token stop) { run_core_ticks(*core, std::move(stop)); });
    return Ok{};
  }

  bool invoke(webview::Invoke& call) {
    if (!commands_) return false;
    // The responder is copied: when the command is not one of ours, the layer still answers with it.
    return commands_->invoke(call.command, std::move(call.args), call.respond);
  }

  // After the main loop: every thread stopped and joined, every destructor run, every program ended.
  // True when nothing of the agent outlived it.
  bool end() {
    if (ended_) return true;
    ended_ = true;
    // The tick first: it holds the core's lock for each pass, and the commands' worker may wait for
    // that lock. Then the commands, whose calls still queued are rejected, then the core, which
    // ends its link and its sessions' programs and lets go of the last UI event sender. That ends
    // the forwarder's channel, so it is joined last. A core still held somewhere would keep that
    // channel open: the stop request ends the forwarder then, so the join never waits for ever and
    // the caller learns that the core outlived the agent. Either way the forwarder's emits fail at
    // once now that the loop is over: the events it leaves would have reached no page.
    tick_.request_stop();
    if (tick_.joinable()) tick_.join();
    commands_.reset();
    std::weak_ptr<CoreHolder> core = core_;
    core_.reset();
    forwarder_.request_stop();
    if (forwarder_.joinable()) forwarder_.join();
    return core.expired();
  }

 private:
  void start_forwarder(webview::App handle, EventReceiver events) {
    forwarder_ = std::jthread([handle, events = std::move(events)](const std::stop_token& stop) mutable {
      webview::App target = handle;
      // The payload is JSON text from the one encoder; it goes to the page as it is, except a
      // session's output, whose text goes unescaped beside it. A failed emit loses that one event.
      ui_event_forwarder(
          std::move(events),
          [&target](std::string_view name, std::string payload_json) {
            (void)target.emit(name, std::move(payload_json));
          },
          [&target](std::string_view name, std::string_view fields_json, std::string_view key, std::string_view text) {
            (void)target.emit_text(name, fields_json, key, text);
          },
          stop);
    });
  }

  std::shared_ptr<CoreHolder> core_;
  std::unique_ptr<UiCommands> commands_;
  std::jthread tick_;
  std::jthread forwarder_;
  bool ended_ = false;
};

bool has_argument(int argc, char** argv, const char* wanted) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], wanted) == 0) return true;
  }
  return false;
}

}  // namespace

int run(int argc, char** argv) {
  // Nothing of the application happens before the guard: a second start ends here, with one line in
  // the log and nothing on the screen.
  auto guard = platform::acquire_instance_guard();
  if (guard.state == platform::InstanceGuardState::AlreadyRunning) {
    write_log("[shell] an agent is already running for this user; this start ends");
    return 0;
  }
  if (guard.state == platform::InstanceGuardState::Unchecked) {
    write_log("[shell] running without the single-instance guard: " + guard.error);
  }
  // From here on, whatever ends the process also ends the programs the sessions started. The
  // guardian is a fork of this process and is started while it still has one thread.
  if (auto guardian = platform::start_guardian(); !guardian) {
    write_log("[shell] running without the guardian: " + guardian.error());
  }
  platform::install_termination_handlers();

  const bool automation = has_argument(argc, argv, "--automation");
  Agent agent;
  webview::Builder builder;
  builder.plugin(webview::opener_plugin(true))
      .plugin(webview::dialog_plugin())
      .setup([&agent](webview::App& app) { return agent.setup(app); })
      .invoke_handler([&agent](webview::App&, webview::Invoke& call) { return agent.invoke(call); })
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
    write_error_line("corvel: no graphical display available (set DISPLAY, or run it under xvfb-run)");
    platform::exit_process(1);
  }
  auto app = builder.build(std::move(*context));
  if (!app) fatal("error while running the application: " + app.error());
  const int code = app->run();
  const bool all_released = agent.end();
  write_log(all_released ? "[shell] the agent ended in order: threads joined, core and sessions released"
                         : "[shell] the agent ended, but its core was still held");
  return code;
}

}  // namespace corvel::shell
