#pragma once
// A small desktop web-view framework over GTK 3 and WebKitGTK: an application builder with plugins,
// a setup hook and a command handler; windows holding a web view on the
// application's own origin ("<scheme>://localhost/"), served from the embedded assets; the page's
// calls (`invoke` on the bridge the application names, see bridge_script.hpp) with one-shot answers;
// named events to the page from any thread. Knows nothing of the agent: every name its pages see
// comes from the application's context.
//
// Thread safety: `App` is a handle that may be copied to and used from any thread for `emit`,
// `post`, `exit` and `state`; everything that touches GTK runs on the main thread (the thread that
// built the application), and other threads reach it through `post`.

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "util/result.hpp"
#include "webview/app_context.hpp"

namespace corvel::webview {

// Objects keep their keys in the order the application wrote them (a record in field order), in
// answers and events alike.
using Json = nlohmann::ordered_json;

// Answers one page call exactly once, from any thread: a value resolves the page's promise, an Error
// rejects it with the error text. A responder dropped unanswered leaves the page's call pending.
using Responder = std::function<void(Result<Json>)>;

class App;

// One call of the page, as handed to the command handler and to plugins.
struct Invoke {
  std::string command;       // e.g. "init_app" or "plugin:window|show"
  Json args;                 // the JSON object the page passed
  std::string window_label;  // the window the call came from
  Responder respond;
};

// A plugin answers the operations "plugin:<name>|<op>". `handle` returns false for an operation it
// does not provide. `init_script` runs in every page of the application's origin before the page's
// own scripts, with `ipc` bound to the page's bridge.
struct Plugin {
  std::string name;
  std::string init_script;
  std::function<bool(App&, const std::string& op, Invoke& call)> handle;
};

// The application's command handler: false when it does not know the command (the layer then
// answers "Command {} not found").
using InvokeHandler = std::function<bool(App&, Invoke& call)>;
using SetupHook = std::function<Status(App&)>;

struct WindowOptions {
  std::string label;
  std::string page = "index.html";  // path on the application's origin
  std::string title;
  int width = 800;
  int height = 600;
  int min_width = 0;
  int min_height = 0;
};

struct AppState;

class App {
 public:
  // Runs the setup hook, then the GTK main loop until `exit` or until the last window closes. Main
  // thread only. Returns the exit code.
  int run();
  // Asks the main loop to end with `code`; from any thread.
  void exit(int code);
  // Runs `fn` on the main thread (at once when called there).
  void post(std::function<void()> fn);
  bool on_main_thread() const;

  // Emits a named event to every window's page listening for it, with its payload as JSON text
  // (valid JSON in UTF-8, taken over: it goes into the page's batch as it stands). From any thread.
  // Waits (on the calling thread, never on the main thread) while too many events are still on
  // their way into the pages or not yet taken by them (a page's handler may return a promise that
  // settles when the page can take more), so a fast producer is slowed to the page's pace and
  // memory stays bounded. A new page or a closed window frees what the page before held. Fails for
  // a name with characters other than letters, digits, "-", "/", ":" and "_".
  // Events of one `lane` reach the page in order; a lane waits only for its own room, so a producer
  // that keeps its events on a lane of its own is held up by nobody else's (see EventFlow). A wait
  // ends, failing, when `stop` is requested.
  Status emit(std::string_view event, std::string payload_json, std::string_view lane = {},
              const std::stop_token& stop = {});
  // The same for a payload that is the JSON object `fields_json` with `text_key` set to `text`; the
  // text reaches the page as it is, neither escaped nor parsed on the way (for bulk text).
  Status emit_text(std::string_view event, std::string_view fields_json, std::string_view text_key,
                   std::string_view text, std::string_view lane = {}, const std::stop_token& stop = {});

  // Windows (main thread).
  Status create_window(const WindowOptions& options);
  bool has_window(std::string_view label) const;
  void show_window(std::string_view label);
  void hide_window(std::string_view label);
  void focus_window(std::string_view label);

  const AppContext& context() const;
  bool automation() const;

  explicit App(std::shared_ptr<AppState> state) : state_(std::move(state)) {}
  AppState& internals() const { return *state_; }

 private:
  std::shared_ptr<AppState> state_;
};

class Builder {
 public:
  // A plugin added later under the same name replaces the earlier one.
  Builder& plugin(Plugin plugin);
  Builder& setup(SetupHook hook);
  Builder& invoke_handler(InvokeHandler handler);
  // Lets WebDriver drive the application (only when started for it).
  Builder& automation(bool allowed);
  // Creates the GTK main loop on this thread (which becomes the main thread) and the web context
  // with the application's origin. Fails when there is no display.
  Result<App> build(AppContext context);

 private:
  std::vector<Plugin> plugins_;
  SetupHook setup_;
  InvokeHandler handler_;
  bool automation_ = false;
};

// Whether a display can be opened (initialises GTK on the calling thread, which becomes the main
// thread).
bool display_available();

}  // namespace corvel::webview
