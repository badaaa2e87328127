#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "shell/tray.hpp"

namespace corvel::shell {
namespace {

struct MenuItem {
  TrayHandler* handler;
  const char* id;
};

// The indicator loads its icon from a file: the default icon goes to a per-user runtime folder,
// overwritten on each start, so nothing accumulates.
std::string write_icon_file(const webview::RgbaIcon& icon) {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string dir = runtime && *runtime ? std::string(runtime) + "/corvel" : "/tmp/corvel-" + std::to_string(getuid());
  if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  std::string path = dir + "/corvel-tray.png";
  bool saved = gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
  g_object_unref(pixbuf);
  return saved ? path : std::string{};
}

GtkWidget* add_item(GtkWidget* menu, const char* text, const char* id, TrayHandler* handler) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
        auto* m = static_cast<MenuItem*>(p);
        (*m->handler)(m->id);
      }),
      new MenuItem{handler, id}, [](gpointer p, GClosure*) { delete static_cast<MenuItem*>(p); },
      static_cast<GConnectFlags>(0));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

}  // namespace

Status create_tray(const webview::RgbaIcon& icon, std::string_view title, TrayHandler on_item) {
  auto* handler = new TrayHandler(std::move(on_item));  // lives as long as the tray: the process
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = add_item(menu, "显示窗口", "show", handler);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "退出", "quit", handler);
  gtk_widget_show_all(menu);

  // Without an icon file the tray icon is built without an icon, not refused.
  std::string icon_path = icon.width > 0 ? write_icon_file(icon) : std::string{};
  AppIndicator* indicator = app_indicator_new("main-tray", icon_path.empty() ? "" : icon_path.c_str(),
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return Error{"the tray icon could not be created"};
  app_indicator_set_title(indicator, std::string(title).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Ok{};
}

}  // namespace corvel::shell
