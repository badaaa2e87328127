#pragma once
// The page's sixteen commands, without any window: a command name and its JSON arguments in, one
// answer out. The web-view layer only routes the page's calls here and hands the answers back.
//
// Thread safety: `invoke` may be called from any thread (the window calls it from its main loop);
// it never waits for the core's lock on the calling thread, because the core may wait for room in
// the full UI event channel while it holds that lock, and the channel is drained by a forwarder
// whose emit may wait for the main thread. So the commands that need the core run one at a time,
// in call order, on one worker thread owned by UiCommands, and answer from there; "get_version" and
// "log_to_file" answer at once on the calling thread; the three updater commands run side by side
// on an asynchronous runtime made on first use, outside every lock. "init_app" takes the UI event
// receiver out of its slot and starts the forwarder on the calling thread (the slot's lock is held
// only for that moment), so events flow even while earlier calls still wait for the core.
//
// A keystroke ("send_input") must not wait behind a flood, during which the tick's passes hold the
// core's lock one after another, nor behind other calls on the worker: it is typed at once on the
// calling thread, through the core's table of session inputs (SessionInputs), without the core's
// lock. It keeps its place behind a start or a stop of a session called before it (and behind the
// keystrokes queued with those): while such calls wait on the worker, it queues behind them.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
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
// text. The value keeps its keys in the order written: records (a project) in field order, objects
// the program builds in ascending order. Called exactly once per call (never for a successful
// "restart_update", which ends the process), from any thread.
using Responder = std::function<void(Result<OrderedJson>)>;

// Starts the UI event forwarder on the receiving end; the first "init_app" calls it once.
using ForwarderStarter = std::function<void(EventReceiver)>;

class UiCommands {
 public:
  UiCommands(std::shared_ptr<CoreHolder> core, std::shared_ptr<EventRxState> event_rx,
             ForwarderStarter start_forwarder);
  // Stops and joins the worker threads; calls still queued are answered with an error. Waits for the
  // call in progress, and so for the core's lock if that call waits for it.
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
// under its page name with its payload (event_payload) as JSON text, until every sender is gone or
// `stop` is requested. An emit that throws loses that one event. With `emit_text`, a payload with a
// text (a session's output) goes there instead, its text apart from the rest of it ({"dir_id": ...}
// and the key "data"), unescaped.
using EmitJson = std::function<void(std::string_view name, std::string payload_json)>;
using EmitText = std::function<void(std::string_view name, std::string_view fields_json, std::string_view text_key,
                                    std::string_view text)>;
void ui_event_forwarder(EventReceiver events, const EmitJson& emit, const EmitText& emit_text = {},
                        const std::stop_token& stop = {});
// One event of the forwarder's: emitted as the forwarder emits it. May throw what the emits throw.
void forward_event(AppEvent&& event, const EmitJson& emit, const EmitText& emit_text = {});

}  // namespace corvel
