#pragma once
// The inside of an application: shared by the application, its windows and the built-in plugins.
// Not part of the layer's interface.
//
// Thread safety: GTK objects and `windows` are touched on the main thread only; `events` has its own
// lock; the rest is fixed after build.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <thread>

#include "webview/application.hpp"
#include "webview/event_flow.hpp"
#include "webview/glib_ptr.hpp"
#include "webview/script_arguments.hpp"

namespace corvel::webview {

// The name of the batch in the script call that hands it to a page.
inline constexpr std::string_view kBatchArgument = "batch";

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;    // owned by GTK until destroyed; the entry goes with it
  WebKitWebView* view = nullptr;  // owned by the window
};

struct AppState {
  AppContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  InvokeHandler handler;
  bool automation = false;
  std::string origin;   // "<scheme>://localhost"
  std::string token;    // known only to scripts injected into pages of the application's origin
  std::string deliver;  // the script call's body that hands a batch to a page's bridge
  std::thread::id main_thread;

  WebKitWebContext* web_context = nullptr;  // WebKit's default context, owned by WebKit
  GObjectPtr<GdkPixbuf> default_icon;
  std::vector<WindowEntry> windows;
  GMainLoopPtr loop;
  int exit_code = 0;
  bool exiting = false;  // main thread

  // Each batch is framed as the script call's one argument where it lies (see send_batches).
  EventFlow events{EventFlow::Limits{}, argument_prefix(kBatchArgument)};

  WindowEntry* window(std::string_view label);

  explicit AppState(AppContext c) : context(std::move(c)) {}
};

// Built-in plugins of the layer ("event", "window", "app", "webview").
std::vector<Plugin> builtin_plugins();

}  // namespace corvel::webview
