#pragma once
// The inside of an application: shared by the application, its windows and the built-in plugins.
// Not part of the layer's interface.
//
// Thread safety: GTK objects and `windows` are touched on the main thread only; `events` and
// `managed` have their own locks; the rest is fixed after build.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include "webview/application.hpp"

namespace corvel::webview {

struct WindowEntry {
  std::string label;
  GtkWindow* window = nullptr;  // owned by GTK; destroyed with the window
  WebKitWebView* view = nullptr;
};

// Events on their way to the pages, bounded in count and bytes: pending here, or handed to a page
// whose handlers have not yet all said they took them. A page's handlers answer only once it can
// take more (its terminal has room), so this window is all the output that waits in the page.
struct EventFlow {
  static constexpr std::size_t kMaxEvents = 512;
  static constexpr std::size_t kMaxBytes = 4u << 20;
  static constexpr std::size_t kBatchBytes = 1u << 20;

  std::mutex mutex;
  std::condition_variable room;
  // Listener ids by event name, per window label; reset when the window loads a new page.
  std::map<std::string, std::map<std::string, std::set<std::uint64_t>, std::less<>>, std::less<>> listeners;
  std::uint64_t next_listener_id = 1;
  struct Pending {
    std::string window;
    std::string json;  // {"event":..,"payload":..}
  };
  std::deque<Pending> pending;
  bool drain_scheduled = false;
  std::size_t events_in_flight = 0;  // pending + handed to a page and not yet taken
  std::size_t bytes_in_flight = 0;
  // What each window's current page holds. A new page (or a closed window) frees it at once, and a
  // late answer from the page before is ignored by its page number.
  struct InPage {
    std::uint64_t page = 0;
    std::size_t events = 0;
    std::size_t bytes = 0;
  };
  std::map<std::string, InPage, std::less<>> in_page;

  // Main thread, under `mutex`: the window's page is gone; what it held no longer counts.
  void forget_page(std::string_view window);
};

struct AppState {
  AppContext context;
  std::vector<Plugin> plugins;
  SetupHook setup;
  InvokeHandler handler;
  bool automation = false;
  std::string token;  // known only to scripts injected into pages of the application's origin
  std::thread::id main_thread;

  WebKitWebContext* web_context = nullptr;
  WebKitUserContentManager* content = nullptr;  // shared by every web view
  GdkPixbuf* default_icon = nullptr;
  std::vector<WindowEntry> windows;
  GMainLoop* loop = nullptr;
  int exit_code = 0;
  bool exiting = false;

  EventFlow events;

  mutable std::mutex managed_mutex;
  std::unordered_map<std::type_index, std::shared_ptr<void>> managed;

  WindowEntry* window(std::string_view label);
  WindowEntry* window_of(WebKitWebView* view);

  explicit AppState(AppContext c) : context(std::move(c)) {}
};

// Built-in plugins of the layer ("event", "window", "app", "webview").
std::vector<Plugin> builtin_plugins();

}  // namespace corvel::webview
