#include "webview/application.hpp"

#include <libsoup/soup.h>

#include <cstdio>
#include <exception>
#include <memory>
#include <utility>

#include "platform/random.hpp"
#include "webview/app_state.hpp"
#include "webview/asset_serving.hpp"
#include "webview/bridge_script.hpp"
#include "webview/glib_ptr.hpp"
#include "webview/permissions.hpp"

namespace corvel::webview {
namespace {

std::string dump_json(const Json& value) {
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

using ScriptReplyPtr = std::unique_ptr<WebKitScriptMessageReply, Unref<webkit_script_message_reply_unref>>;
using UserScriptPtr = std::unique_ptr<WebKitUserScript, Unref<webkit_user_script_unref>>;
using ApplicationInfoPtr = std::unique_ptr<WebKitApplicationInfo, Unref<webkit_application_info_unref>>;
using SoupHeadersPtr = std::unique_ptr<SoupMessageHeaders, Unref<soup_message_headers_unref>>;

// One page call's pending reply. Answered and released on the main thread only.
class ReplySlot {
 public:
  ReplySlot(WebKitScriptMessageReply* reply, JSCContext* js)
      : reply_(webkit_script_message_reply_ref(reply)), js_(share(js)) {}
  ~ReplySlot() {
    // The last owner of a slot may be any thread; the references go back on the main thread.
    invoke_on_main([reply = std::move(reply_), js = std::move(js_)] {});
  }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  // Main thread.
  void answer(const std::string& text) {
    if (answered_) return;
    answered_ = true;
    GObjectPtr<JSCValue> value = adopt(jsc_value_new_string(js_.get(), text.c_str()));
    webkit_script_message_reply_return_value(reply_.get(), value.get());
  }

 private:
  ScriptReplyPtr reply_;
  GObjectPtr<JSCContext> js_;
  bool answered_ = false;
};

Responder make_responder(std::shared_ptr<ReplySlot> slot) {
  return [slot = std::move(slot)](Result<Json> result) mutable {
    std::string text =
        result ? dump_json(Json{{"ok", std::move(result.value())}}) : dump_json(Json{{"err", result.error()}});
    invoke_on_main([slot, text = std::move(text)] { slot->answer(text); });
  };
}

bool is_local_uri(const AppState& state, const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return u == state.origin || (u.starts_with(state.origin) && u.substr(state.origin.size()).starts_with('/'));
}

struct WindowCallbackData {
  std::shared_ptr<AppState> app;
  std::string label;
};

void dispatch(const std::shared_ptr<AppState>& state, Invoke call, PageOrigin origin) {
  App app(state);
  auto allowed = check_call(state->context.grants, call.window_label, origin, call.command);
  if (!allowed) {
    call.respond(Error{allowed.error()});
    return;
  }
  try {
    if (call.command.starts_with("plugin:")) {
      auto bar = call.command.find('|');
      std::string name = call.command.substr(7, bar - 7);
      std::string op = call.command.substr(bar + 1);
      // The last plugin registered under a name is the one that answers.
      for (auto it = state->plugins.rbegin(); it != state->plugins.rend(); ++it) {
        if (it->name != name) continue;
        if (it->handle && it->handle(app, op, call)) return;
        break;
      }
      call.respond(Error{"operation " + call.command + " is not provided by this application"});
      return;
    }
    if (state->handler && state->handler(app, call)) return;
    call.respond(Error{"Command " + call.command + " not found"});
  } catch (const std::exception& e) {
    if (call.respond) call.respond(Error{std::string("command failed: ") + e.what()});
  }
}

// The window shows only pages of the application's own origin: any other navigation is refused.
// A link the user followed there, or a window a page asked for, is handed to the opener, whose
// grant and address rules decide whether the user's browser gets it. Main thread.
gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer user_data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;  // responses: WebKit's default
  auto* data = static_cast<WindowCallbackData*>(user_data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_local_uri(*data->app, uri)) return FALSE;
  webkit_policy_decision_ignore(decision);
  const bool for_the_browser =
      type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (uri && for_the_browser && webkit_navigation_action_is_user_gesture(action)) {
    Invoke call;
    call.command = "plugin:opener|open_url";
    call.args = Json{{"url", uri}};
    call.window_label = data->label;
    call.respond = [](Result<Json> answer) {
      if (!answer) std::fprintf(stderr, "link not opened: %s\n", answer.error().c_str());
    };
    dispatch(data->app, std::move(call),
             is_local_uri(*data->app, webkit_web_view_get_uri(view)) ? PageOrigin::kLocal : PageOrigin::kRemote);
  }
  return TRUE;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer user_data) {
  auto* data = static_cast<WindowCallbackData*>(user_data);
  auto slot = std::make_shared<ReplySlot>(reply, jsc_value_get_context(value));
  Invoke call;
  call.window_label = data->label;
  call.respond = make_responder(slot);

  WindowEntry* window = data->app->window(data->label);
  bool local = window && is_local_uri(*data->app, webkit_web_view_get_uri(window->view));
  Json message;
  if (jsc_value_is_string(value)) {
    GCharPtr text(jsc_value_to_string(value));
    message = Json::parse(text.get(), nullptr, false);
  }
  if (!message.is_object() || !message.contains("cmd") || !message["cmd"].is_string()) {
    call.respond(Error{"malformed call"});
    return TRUE;
  }
  call.command = message["cmd"].get<std::string>();
  call.args = message.contains("args") ? std::move(message["args"]) : Json::object();
  // Only the script injected into pages of the application's own origin knows the token.
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || token->get<std::string>() != data->app->token) local = false;
  dispatch(data->app, std::move(call), local ? PageOrigin::kLocal : PageOrigin::kRemote);
  return TRUE;
}

// The default web context lives as long as the process and keeps its scheme handler and signal
// connections that long; they hold the application weakly (data they own and free with them), so that
// none of them keeps it alive or reaches it once it is gone.
using WeakAppState = std::weak_ptr<AppState>;

void on_scheme_request(WebKitURISchemeRequest* request, gpointer user_data) {
  std::shared_ptr<AppState> state = static_cast<WeakAppState*>(user_data)->lock();
  if (!state) {
    GErrorPtr error(g_error_new_literal(G_IO_ERROR, G_IO_ERROR_CLOSED, "the application has ended"));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto served = serve_asset(state->context.assets, path ? path : "/", state->context.content_security_policy,
                            state->context.nonce_placeholders, [] { return platform::random_u64(); });
  if (!served) {
    GErrorPtr error(g_error_new_literal(g_quark_from_string(state->context.asset_error_domain.c_str()), 404,
                                        served.error().c_str()));
    webkit_uri_scheme_request_finish_error(request, error.get());
    return;
  }
  GBytesPtr bytes = bytes_of(std::move(served->body));
  GObjectPtr<GInputStream> stream = adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  GObjectPtr<WebKitURISchemeResponse> response =
      adopt(webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(g_bytes_get_size(bytes.get()))));
  webkit_uri_scheme_response_set_status(response.get(), 200, nullptr);
  webkit_uri_scheme_response_set_content_type(response.get(), served->content_type.c_str());
  SoupHeadersPtr headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Content-Type", served->content_type.c_str());
  if (served->csp) soup_message_headers_append(headers.get(), "Content-Security-Policy", served->csp->c_str());
  webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());  // takes them over
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer user_data) {
  std::shared_ptr<AppState> state = static_cast<WeakAppState*>(user_data)->lock();
  if (!state || state->windows.empty()) return nullptr;
  return state->windows.front().view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer user_data) {
  const auto* weak = static_cast<WeakAppState*>(user_data);
  std::shared_ptr<AppState> state = weak->lock();
  if (!state) return;
  ApplicationInfoPtr info(webkit_application_info_new());
  webkit_application_info_set_name(info.get(), state->context.product_name.c_str());
  webkit_automation_session_set_application_info(session, info.get());
  connect_owned(session, "create-web-view", G_CALLBACK(on_automation_create_web_view),
                std::make_unique<WeakAppState>(*weak));
}

// Hands every batch that may go now to its window's page, as one script call each; the call's
// promise settles when the page's handlers have taken every event of the batch (or failed: a new
// page, a closed window, a handler that broke), which frees the batch's room. Main thread.
void send_batches(const std::shared_ptr<AppState>& state) {
  for (auto& batch : state->events.take()) {
    WindowEntry* entry = state->window(batch.ticket.window);
    if (!entry) {
      state->events.taken(batch.ticket);
      continue;
    }
    struct InPage {
      std::shared_ptr<AppState> state;
      EventFlow::Ticket ticket;
    };
    auto in_page = std::make_unique<InPage>(InPage{state, std::move(batch.ticket)});
    // The batch travels as an argument, not as script text: the page reads its records, and the
    // function body stays the same for every call. The argument is framed around the batch's
    // text where it lies; sunk and released here, since WebKit takes no reference of its own.
    GVariantPtr args = string_argument(std::move(batch.text), kBatchArgument);
    webkit_web_view_call_async_javascript_function(
        entry->view, state->deliver.data(), static_cast<gssize>(state->deliver.size()), args.get(), nullptr, nullptr,
        nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto sent = take_back<InPage>(data);
          GErrorPtr error;  // a failed call (a new page, a closed window) has answered the batch too
          GObjectPtr<JSCValue> value = adopt(
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, ErrorOut(error)));
          if (sent->state->events.taken(sent->ticket)) send_batches(sent->state);
        },
        in_page.release());
  }
}

// Arranges a `send_batches` on the main thread, after what it is doing now. From any thread.
void schedule_send(const std::shared_ptr<AppState>& state) {
  run_when_idle([state] { send_batches(state); });
}

}  // namespace

WindowEntry* AppState::window(std::string_view label) {
  for (auto& w : windows) {
    if (w.label == label) return &w;
  }
  return nullptr;
}

bool display_available() {
  return gtk_init_check(nullptr, nullptr);
}

// ---- Builder ----

Builder& Builder::plugin(Plugin plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::invoke_handler(InvokeHandler handler) {
  handler_ = std::move(handler);
  return *this;
}
Builder& Builder::automation(bool allowed) {
  automation_ = allowed;
  return *this;
}

Result<App> Builder::build(AppContext context) {
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open a display (is DISPLAY or WAYLAND_DISPLAY set?)"};
  auto state = std::make_shared<AppState>(std::move(context));
  state->plugins = builtin_plugins();
  for (auto& p : plugins_)
    state->plugins.push_back(std::move(p));
  state->setup = std::move(setup_);
  state->handler = std::move(handler_);
  state->automation = automation_;
  state->main_thread = std::this_thread::get_id();
  char token[40];
  std::snprintf(token, sizeof token, "%016llx%016llx", static_cast<unsigned long long>(platform::random_u64()),
                static_cast<unsigned long long>(platform::random_u64()));
  state->token = token;
  if (state->context.scheme.empty()) return Error{"the application has no scheme of its own"};
  if (!valid_script_identifier(state->context.ipc_global)) {
    return Error{"the application's bridge needs a script identifier for its name, not \"" + state->context.ipc_global +
                 "\""};
  }
  if (state->context.nonce_placeholders.script.empty() || state->context.nonce_placeholders.style.empty()) {
    return Error{"the application's pages need markers for their nonces"};
  }
  state->deliver = deliver_call(state->context.ipc_global, kBatchArgument);
  state->origin = state->context.scheme + "://localhost";

  state->web_context = webkit_web_context_get_default();
  webkit_web_context_register_uri_scheme(state->web_context, state->context.scheme.c_str(), on_scheme_request,
                                         std::make_unique<WeakAppState>(state).release(),
                                         [](gpointer data) { take_back<WeakAppState>(data); });
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(state->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, state->context.scheme.c_str());
  if (state->automation) {
    webkit_web_context_set_automation_allowed(state->web_context, TRUE);
    connect_owned(state->web_context, "automation-started", G_CALLBACK(on_automation_started),
                  std::make_unique<WeakAppState>(state));
  }

  if (const auto& icon = state->context.default_window_icon;
      icon && icon->width > 0 && icon->rgba.size() >= static_cast<std::size_t>(icon->width * icon->height * 4)) {
    state->default_icon = adopt(gdk_pixbuf_new_from_data(icon->rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon->width,
                                                         icon->height, icon->width * 4, nullptr, nullptr));
    gtk_window_set_default_icon(state->default_icon.get());
  }
  return App(state);
}

// ---- App ----

bool App::on_main_thread() const {
  return std::this_thread::get_id() == state_->main_thread;
}

void App::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  invoke_on_main(std::move(fn));
}

int App::run() {
  state_->loop.reset(g_main_loop_new(nullptr, FALSE));
  if (state_->setup) {
    auto result = state_->setup(*this);
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      return 101;
    }
  }
  if (!state_->exiting) g_main_loop_run(state_->loop.get());
  state_->exiting = true;
  state_->events.close();
  return state_->exit_code;
}

void App::exit(int code) {
  auto state = state_;
  invoke_on_main([state, code] {
    state->exiting = true;
    state->events.close();
    state->exit_code = code;
    if (state->loop) g_main_loop_quit(state->loop.get());
  });
}

namespace {

// The main thread never waits: it is the one that lets the pages take what is on its way.
EventFlow::Wait wait_unless(bool main_thread) {
  return main_thread ? EventFlow::Wait::kNever : EventFlow::Wait::kForRoom;
}

Status sent(const std::shared_ptr<AppState>& state, const Result<EventFlow::Send>& admitted) {
  if (!admitted) return Error{admitted.error()};
  if (*admitted == EventFlow::Send::kSchedule) schedule_send(state);
  return Ok{};
}

}  // namespace

Status App::emit(std::string_view event, std::string payload_json, std::string_view lane,
                 const std::stop_token& stop) {
  return sent(state_, state_->events.admit(event, payload_json, wait_unless(on_main_thread()), lane, stop));
}

Status App::emit_text(std::string_view event, std::string_view fields_json, std::string_view text_key,
                      std::string_view text, std::string_view lane, const std::stop_token& stop) {
  return sent(state_,
              state_->events.admit_text(event, fields_json, text_key, text, wait_unless(on_main_thread()), lane, stop));
}

Status App::create_window(const WindowOptions& options) {
  if (state_->window(options.label)) return Error{"a window labelled " + options.label + " already exists"};
  auto for_this_window = [&] {
    return std::make_unique<WindowCallbackData>(WindowCallbackData{state_, options.label});
  };
  GObjectPtr<WebKitUserContentManager> content = adopt(webkit_user_content_manager_new());
  const std::string& handler = state_->context.scheme;
  connect_owned(content.get(), ("script-message-with-reply-received::" + handler).c_str(),
                G_CALLBACK(on_script_message), for_this_window());
  webkit_user_content_manager_register_script_message_handler_with_reply(content.get(), handler.c_str(), nullptr);

  std::string allow = state_->origin + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  const std::string& global = state_->context.ipc_global;
  std::string scripts = bridge_script(global, handler, state_->token, state_->automation);
  for (const auto& plugin : state_->plugins) {
    if (!plugin.init_script.empty()) scripts += "\n" + init_script_with_bridge(plugin.init_script, global);
  }
  UserScriptPtr script(webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                              WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr));
  webkit_user_content_manager_add_script(content.get(), script.get());

  // The view is a widget: its floating reference goes to the window, which GTK owns until it is
  // destroyed (the window's "destroy" below forgets it).
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", state_->web_context,
                                            "user-content-manager", content.get(), "is-controlled-by-automation",
                                            state_->automation ? TRUE : FALSE, nullptr));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), options.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), options.width, options.height);
  if (options.min_width > 0 || options.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options.min_width;
    hints.min_height = options.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));

  connect_owned(view, "decide-policy", G_CALLBACK(on_decide_policy), for_this_window());

  // The page (or WebDriver) closing the web view closes its window.
  g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);

  // A new page starts with no listeners, and what the page before held no longer counts.
  connect_owned(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer p) {
                  if (event != WEBKIT_LOAD_COMMITTED) return;
                  auto* d = static_cast<WindowCallbackData*>(p);
                  d->app->events.page_gone(d->label);
                }),
                for_this_window());

  // Closing the last window ends the main loop with code 0.
  connect_owned(window, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer p) {
                  auto* d = static_cast<WindowCallbackData*>(p);
                  auto& windows = d->app->windows;
                  std::erase_if(windows, [&](const WindowEntry& w) { return w.label == d->label; });
                  d->app->events.page_gone(d->label);
                  if (windows.empty() && d->app->loop) g_main_loop_quit(d->app->loop.get());
                }),
                for_this_window());

  state_->windows.push_back({options.label, GTK_WINDOW(window), view});
  std::string uri = state_->origin + "/" + options.page;
  webkit_web_view_load_uri(view, uri.c_str());
  gtk_widget_show_all(window);
  return Ok{};
}

bool App::has_window(std::string_view label) const {
  return state_->window(label) != nullptr;
}

void App::show_window(std::string_view label) {
  if (auto* w = state_->window(label)) {
    gtk_widget_show(GTK_WIDGET(w->window));
    gtk_window_deiconify(w->window);
  }
}

void App::hide_window(std::string_view label) {
  if (auto* w = state_->window(label)) gtk_widget_hide(GTK_WIDGET(w->window));
}

void App::focus_window(std::string_view label) {
  if (auto* w = state_->window(label)) gtk_window_present(w->window);
}

const AppContext& App::context() const {
  return state_->context;
}
bool App::automation() const {
  return state_->automation;
}

}  // namespace corvel::webview
