#pragma once
// The page's sixteen commands, without any window: a command name and its JSON arguments in, one
// answer out. The web-view layer only routes the page's calls here and hands the answers back.
//
// Thread safety: `invoke` may be called from any thread (the window calls it from its main loop);
// it never waits for the core's lock on the calling thread. Answers come from worker threads.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_core/app_core.hpp"
#include "core/app_event.hpp"
#include "core/wire.hpp"
#include "util/guarded.hpp"
#include "util/result.hpp"

namespace corvel {

// The slot that keeps the UI event channel's receiving end until the first "init_app" takes it.
using EventRxState = Guarded<std::optional<EventReceiver>>;

// The one-shot answer of a page call: a JSON value resolves the call, an Error rejects it with its
// text. Called exactly once per call (never for a successful "restart_update", which ends the
// process), from any thread.
using Responder = std::function<void(Result<Json>)>;

// Starts the UI event forwarder on the receiving end; the first "init_app" calls it once.
using ForwarderStarter = std::function<void(EventReceiver)>;

class UiCommands {
 public:
  UiCommands(std::shared_ptr<CoreHolder> core, std::shared_ptr<EventRxState> event_rx,
             ForwarderStarter start_forwarder);
  // Stops and joins the worker threads; calls still queued are answered with an error.
  ~UiCommands();
  UiCommands(const UiCommands&) = delete;
  UiCommands& operator=(const UiCommands&) = delete;

  // Takes one page call. False when `name` is none of the sixteen commands (the caller then answers
  // "Command {} not found" itself); otherwise the call will be answered through `respond`.
  bool invoke(const std::string& name, Json args, Responder respond);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The body of the UI event forwarder: takes each event off the channel, in order, and emits it
// under its page name with its JSON payload, until every sender is gone.
void ui_event_forwarder(EventReceiver events, const std::function<void(std::string_view name, Json payload)>& emit);

}  // namespace corvel
