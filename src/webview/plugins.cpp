#include "webview/plugins.hpp"

#include <cstdlib>
#include <memory>

#include "webview/app_state.hpp"
#include "webview/bridge_script.hpp"
#include "webview/glib_ptr.hpp"
#include "webview/permissions.hpp"

namespace corvel::webview {
namespace {

std::string text_arg(const Json& args, const char* key, std::string fallback = {}) {
  if (args.is_object()) {
    auto it = args.find(key);
    if (it != args.end() && it->is_string()) return it->get<std::string>();
  }
  return fallback;
}

// ---- event ----

bool handle_event(App& app, const std::string& op, Invoke& call) {
  auto& flow = app.internals().events;
  if (op == "listen") {
    std::string event = text_arg(call.args, "event");
    if (!valid_event_name(event)) {
      call.respond(Error{"invalid event name: " + event});
      return true;
    }
    std::uint64_t id = flow.listen(call.window_label, event);
    call.respond(Json(id));
    return true;
  }
  if (op == "unlisten") {
    std::string event = text_arg(call.args, "event");
    auto id = call.args.is_object() ? call.args.value("eventId", Json()) : Json();
    if (id.is_number_unsigned()) flow.unlisten(call.window_label, event, id.get<std::uint64_t>());
    call.respond(Json(nullptr));
    return true;
  }
  if (op == "emit" || op == "emit_to") {
    std::string event = text_arg(call.args, "event");
    auto payload = call.args.is_object() ? call.args.value("payload", Json()) : Json();
    auto sent = app.emit(event, payload.dump(-1, ' ', false, Json::error_handler_t::replace));
    call.respond(sent ? Result<Json>(Json(nullptr)) : Result<Json>(Error{sent.error()}));
    return true;
  }
  return false;
}

// ---- window ----

bool handle_window(App& app, const std::string& op, Invoke& call) {
  std::string label = text_arg(call.args, "label", call.window_label);
  WindowEntry* w = app.internals().window(label);
  if (!w) {
    call.respond(Error{"window not found: " + label});
    return true;
  }
  GtkWidget* widget = GTK_WIDGET(w->window);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  auto state = gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
  auto answer = [&](Json v) {
    call.respond(std::move(v));
    return true;
  };
  if (op == "show") {
    app.show_window(label);
    return answer(nullptr);
  }
  if (op == "hide") {
    app.hide_window(label);
    return answer(nullptr);
  }
  if (op == "set_focus") {
    app.focus_window(label);
    return answer(nullptr);
  }
  if (op == "set_title") {
    gtk_window_set_title(w->window, text_arg(call.args, "value").c_str());
    return answer(nullptr);
  }
  if (op == "title") return answer(gtk_window_get_title(w->window) ? gtk_window_get_title(w->window) : "");
  if (op == "is_visible") return answer(static_cast<bool>(gtk_widget_get_visible(widget)));
  if (op == "is_focused") return answer(static_cast<bool>(gtk_window_is_active(w->window)));
  if (op == "is_maximized") return answer(static_cast<bool>(gtk_window_is_maximized(w->window)));
  if (op == "is_minimized") return answer((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (op == "is_fullscreen") return answer((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (op == "is_decorated") return answer(static_cast<bool>(gtk_window_get_decorated(w->window)));
  if (op == "is_resizable") return answer(static_cast<bool>(gtk_window_get_resizable(w->window)));
  if (op == "is_closable") return answer(static_cast<bool>(gtk_window_get_deletable(w->window)));
  if (op == "is_enabled") return answer(static_cast<bool>(gtk_widget_get_sensitive(widget)));
  if (op == "scale_factor") return answer(gtk_widget_get_scale_factor(widget));
  if (op == "inner_size" || op == "outer_size") {
    int scale = gtk_widget_get_scale_factor(widget);
    int width = 0, height = 0;
    if (op == "inner_size") {
      width = gtk_widget_get_allocated_width(GTK_WIDGET(w->view));
      height = gtk_widget_get_allocated_height(GTK_WIDGET(w->view));
    } else {
      gtk_window_get_size(w->window, &width, &height);
    }
    return answer(Json{{"width", width * scale}, {"height", height * scale}});
  }
  if (op == "inner_position" || op == "outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(w->window, &x, &y);
    int scale = gtk_widget_get_scale_factor(widget);
    return answer(Json{{"x", x * scale}, {"y", y * scale}});
  }
  if (op == "get_all_windows") {
    Json labels = Json::array();
    for (const auto& entry : app.internals().windows)
      labels.push_back(entry.label);
    return answer(std::move(labels));
  }
  return false;
}

bool handle_webview(App& app, const std::string& op, Invoke& call) {
  if (op == "get_all_webviews") {
    Json list = Json::array();
    for (const auto& entry : app.internals().windows)
      list.push_back({{"label", entry.label}, {"windowLabel", entry.label}});
    call.respond(std::move(list));
    return true;
  }
  return false;
}

bool handle_app(App& app, const std::string& op, Invoke& call) {
  const auto& ctx = app.context();
  if (op == "name")
    call.respond(Json(ctx.product_name));
  else if (op == "version")
    call.respond(Json(ctx.version));
  else if (op == "identifier")
    call.respond(Json(ctx.identifier));
  else
    return false;
  return true;
}

// ---- dialog ----

GtkWindow* parent_window(App& app, const std::string& label) {
  auto* w = app.internals().window(label);
  return w ? w->window : nullptr;
}

void add_filters(GtkFileChooser* chooser, const Json& options) {
  auto filters = options.is_object() ? options.value("filters", Json::array()) : Json::array();
  if (!filters.is_array()) return;
  for (const auto& f : filters) {
    if (!f.is_object()) continue;
    GObjectPtr<GtkFileFilter> filter = sink_object(gtk_file_filter_new());
    gtk_file_filter_set_name(filter.get(), text_arg(f, "name", "").c_str());
    auto extensions = f.value("extensions", Json::array());
    if (extensions.is_array()) {
      for (const auto& ext : extensions) {
        if (!ext.is_string()) continue;
        std::string pattern = ext.get<std::string>() == "*" ? "*" : "*." + ext.get<std::string>();
        gtk_file_filter_add_pattern(filter.get(), pattern.c_str());
      }
    }
    gtk_file_chooser_add_filter(chooser, filter.get());  // adds its own reference
  }
}

struct ChooserCall {
  Responder respond;
  bool multiple = false;
  GObjectPtr<GtkFileChooserNative> chooser;
};

bool file_chooser(App& app, Invoke& call, bool save) {
  Json options = call.args.is_object() ? call.args.value("options", Json::object()) : Json::object();
  if (!options.is_object()) options = Json::object();
  bool directory = options.value("directory", false);
  bool multiple = options.value("multiple", false);
  if (const auto& variable = app.context().test_pick_file_variable; app.automation() && !save && !variable.empty()) {
    // The native chooser cannot be driven by WebDriver: tests name the pick in the environment.
    if (const char* pick = std::getenv(variable.c_str()); pick && *pick) {
      call.respond(multiple ? Json::array({pick}) : Json(pick));
      return true;
    }
  }
  GtkFileChooserAction action =
      save ? GTK_FILE_CHOOSER_ACTION_SAVE
           : (directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
  std::string title = text_arg(options, "title", save ? "Save" : "Open");
  // Not a widget: the reference is ours, and the call's state owns it until the answer.
  auto pending = std::make_unique<ChooserCall>(
      ChooserCall{std::move(call.respond), multiple && !save,
                  adopt(gtk_file_chooser_native_new(title.c_str(), parent_window(app, call.window_label), action,
                                                    save ? "_Save" : "_Open", "_Cancel"))});
  GtkFileChooserNative* chooser = pending->chooser.get();
  GtkFileChooser* fc = GTK_FILE_CHOOSER(chooser);
  gtk_file_chooser_set_select_multiple(fc, multiple && !save);
  std::string default_path = text_arg(options, "defaultPath");
  if (!default_path.empty()) {
    if (g_file_test(default_path.c_str(), G_FILE_TEST_IS_DIR)) {
      gtk_file_chooser_set_current_folder(fc, default_path.c_str());
    } else if (save) {
      gtk_file_chooser_set_current_name(fc, default_path.c_str());
    }
  }
  add_filters(fc, options);
  // The chooser answers once; its handler takes the call's state back and frees it, chooser included.
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer p) {
                     auto call_state = take_back<ChooserCall>(p);
                     Json answer = nullptr;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       GStringListPtr files(gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog)));
                       Json paths = Json::array();
                       for (const GSList* f = files.get(); f; f = f->next)
                         paths.push_back(static_cast<const char*>(f->data));
                       if (call_state->multiple)
                         answer = std::move(paths);
                       else if (!paths.empty())
                         answer = paths.front();
                     }
                     call_state->respond(std::move(answer));
                   }),
                   pending.release());
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
  return true;
}

struct MessageCall {
  Responder respond;
  std::string ok_label, cancel_label;
};

bool message_box(App& app, Invoke& call) {
  const Json& args = call.args;
  std::string message = text_arg(args, "message");
  std::string title = text_arg(args, "title");
  std::string kind = text_arg(args, "kind", "info");
  // "buttons" as in the page-side dialog API: "Ok", "OkCancel", "YesNo", or custom labels.
  std::string buttons = "Ok";
  std::string ok_label = text_arg(args, "okLabel"), cancel_label = text_arg(args, "cancelLabel");
  if (args.is_object() && args.contains("buttons")) {
    const Json& b = args["buttons"];
    if (b.is_string()) buttons = b.get<std::string>();
    if (b.is_object()) {
      buttons = b.contains("Cancel") || b.contains("OkCancelCustom") ? "OkCancel" : "Ok";
      ok_label = text_arg(b, "Ok", ok_label);
    }
  }
  GtkMessageType type = kind == "error"     ? GTK_MESSAGE_ERROR
                        : kind == "warning" ? GTK_MESSAGE_WARNING
                                            : GTK_MESSAGE_INFO;
  if (buttons != "Ok") type = kind == "info" ? GTK_MESSAGE_QUESTION : type;
  GtkWidget* dialog = gtk_message_dialog_new(parent_window(app, call.window_label), GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", message.c_str());
  if (!title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  auto pending = std::make_unique<MessageCall>(MessageCall{std::move(call.respond), {}, {}});
  if (buttons == "YesNo") {
    pending->ok_label = ok_label.empty() ? "Yes" : ok_label;
    pending->cancel_label = cancel_label.empty() ? "No" : cancel_label;
  } else {
    pending->ok_label = ok_label.empty() ? "Ok" : ok_label;
    pending->cancel_label = cancel_label.empty() ? "Cancel" : cancel_label;
  }
  if (buttons != "Ok") gtk_dialog_add_button(GTK_DIALOG(dialog), pending->cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(dialog), pending->ok_label.c_str(), GTK_RESPONSE_OK);
  // A toplevel: GTK owns it until it is destroyed here, after the one answer.
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer p) {
                     auto box = take_back<MessageCall>(p);
                     box->respond(Json(response == GTK_RESPONSE_OK ? box->ok_label : box->cancel_label));
                     gtk_widget_destroy(GTK_WIDGET(d));
                   }),
                   pending.release());
  gtk_widget_show_all(dialog);
  return true;
}

bool handle_dialog(App& app, const std::string& op, Invoke& call) {
  if (op == "open") return file_chooser(app, call, false);
  if (op == "save") return file_chooser(app, call, true);
  if (op == "message") return message_box(app, call);
  return false;
}

// ---- opener ----

bool handle_opener(App&, const std::string& op, Invoke& call) {
  if (op != "open_url") return false;
  std::string url = text_arg(call.args, "url");
  if (!opener_url_allowed(url)) {
    call.respond(Error{"Not allowed to open url " + url});
    return true;
  }
  GErrorPtr error;
  if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, ErrorOut(error))) {
    call.respond(Error{"Failed to open url " + url + ": " + error_text(error)});
    return true;
  }
  call.respond(Json(nullptr));
  return true;
}

}  // namespace

std::vector<Plugin> builtin_plugins() {
  return {
      Plugin{"event", {}, handle_event},
      Plugin{"window", {}, handle_window},
      Plugin{"webview", {}, handle_webview},
      Plugin{"app", {}, handle_app},
  };
}

Plugin dialog_plugin() {
  return Plugin{"dialog", {}, handle_dialog};
}

Plugin opener_plugin(bool link_handler) {
  return Plugin{"opener", link_handler ? std::string(link_handler_script()) : std::string(), handle_opener};
}

}  // namespace corvel::webview
