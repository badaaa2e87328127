#pragma once
// Owners of GLib, GObject, GTK and WebKit references: every reference we hold has exactly one
// handle, which gives it back with the matching unref. A floating reference is sunk where it is
// made (`sink`), so that whatever a library call does with the object, our handle frees it.
//
// Thread safety: as the objects they own (GTK and WebKit objects on the main thread only).

#include <gio/gio.h>
#include <glib-object.h>
#include <glib.h>

#include <memory>
#include <string>
#include <utility>

namespace corvel::webview {

template <auto release>
struct Unref {
  template <class T>
  void operator()(T* p) const {
    if (p) release(p);
  }
};

// A full reference to a GObject (GtkWidget, WebKitWebView, GInputStream, ...).
template <class T>
using GObjectPtr = std::unique_ptr<T, Unref<g_object_unref>>;
using GVariantPtr = std::unique_ptr<GVariant, Unref<g_variant_unref>>;
using GBytesPtr = std::unique_ptr<GBytes, Unref<g_bytes_unref>>;
using GErrorPtr = std::unique_ptr<GError, Unref<g_error_free>>;
using GCharPtr = std::unique_ptr<gchar, Unref<g_free>>;
using GMainLoopPtr = std::unique_ptr<GMainLoop, Unref<g_main_loop_unref>>;
// A list that owns its elements, each a g_* string ("transfer full" of list and strings alike).
struct FreeStringList {
  void operator()(GSList* list) const { g_slist_free_full(list, g_free); }
};
using GStringListPtr = std::unique_ptr<GSList, FreeStringList>;

// Takes over a reference that a call returned as ours ("transfer full").
template <class T>
GObjectPtr<T> adopt(T* object) {
  return GObjectPtr<T>(object);
}
// Sinks a floating GVariant, or adds a reference to a full one.
inline GVariantPtr sink(GVariant* value) {
  return GVariantPtr(g_variant_ref_sink(value));
}
// Sinks a floating GObject (GtkWidget, GtkFileFilter, ...), or adds a reference to a full one.
template <class T>
GObjectPtr<T> sink_object(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}
// A new reference to an object someone else owns.
template <class T>
GObjectPtr<T> share(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

// Collects a call's GError into its owner: `call(..., ErrorOut(error))`.
class ErrorOut {
 public:
  explicit ErrorOut(GErrorPtr& owner) : owner_(owner) {}
  ~ErrorOut() { owner_.reset(raw_); }
  ErrorOut(const ErrorOut&) = delete;
  ErrorOut& operator=(const ErrorOut&) = delete;
  operator GError**() { return &raw_; }

 private:
  GErrorPtr& owner_;
  GError* raw_ = nullptr;
};

inline std::string error_text(const GErrorPtr& error, const char* otherwise = "unknown error") {
  return error && error->message ? error->message : otherwise;
}

// Bytes that own a std::string: the text is handed to GLib without a copy, and freed with the
// last reference.
inline GBytesPtr bytes_of(std::string text) {
  auto* owned = new std::string(std::move(text));
  return GBytesPtr(g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned));
}

// Callback data for a C callback that is called once: handed over with `release()` where the
// callback is registered, and taken back by the callback with `take_back`, which frees it.
template <class T>
std::unique_ptr<T> take_back(gpointer data) {
  return std::unique_ptr<T>(static_cast<T*>(data));
}

// Connects `callback` to `signal` with data that the connection owns: freed when it goes.
template <class T>
gulong connect_owned(gpointer instance, const char* signal, GCallback callback, std::unique_ptr<T> data) {
  return g_signal_connect_data(
      instance, signal, callback, data.release(), [](gpointer p, GClosure*) { delete static_cast<T*>(p); },
      static_cast<GConnectFlags>(0));
}

// Runs `fn` (which may own what it captures) once in the default main context: at once when
// called on its thread, else queued. `fn` is freed there after it ran.
template <class F>
void invoke_on_main(F fn, int priority = G_PRIORITY_DEFAULT) {
  auto owned = std::make_unique<F>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, priority,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { delete static_cast<F*>(data); });
}

// Runs `fn` once when the default main context is idle; freed there after it ran.
template <class F>
void run_when_idle(F fn) {
  auto owned = std::make_unique<F>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT_IDLE,
      [](gpointer data) -> gboolean {
        (*static_cast<F*>(data))();
        return G_SOURCE_REMOVE;
      },
      owned.release(), [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace corvel::webview
