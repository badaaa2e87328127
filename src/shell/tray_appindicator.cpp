#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <memory>
#include <string>
#include <string_view>

#include "platform/files.hpp"
#include "shell/tray.hpp"
#include "webview/glib_ptr.hpp"

namespace corvel::shell {
namespace {

struct MenuItem {
  TrayHandler* handler;
  const char* id;
};

// The indicator loads its icon from a file: the default icon goes to a folder of this user's own for
// the run (platform::private_runtime_dir), replaced whole on each start, so nothing accumulates and
// nothing anyone else planted in a shared folder is followed or written through.
std::string write_icon_file(const webview::RgbaIcon& icon) {
  auto dir = platform::private_runtime_dir("corvel");
  if (!dir) return {};
  auto pixbuf = webview::adopt(gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width,
                                                        icon.height, icon.width * 4, nullptr, nullptr));
  gchar* png = nullptr;
  gsize png_size = 0;
  webview::GErrorPtr error;
  if (!gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &png_size, "png", webview::ErrorOut(error), nullptr)) return {};
  const std::unique_ptr<gchar, decltype(&g_free)> owned(png, &g_free);
  constexpr std::string_view kIconName = "corvel-tray.png";
  if (!dir->replace_file(kIconName, std::string_view(png, png_size))) return {};
  return (dir->path() / kIconName).string();
}

GtkWidget* add_item(GtkWidget* menu, const char* text, const char* id, TrayHandler* handler) {
  GtkWidget* item = gtk_menu_item_new_with_label(text);
  webview::connect_owned(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                           auto* m = static_cast<MenuItem*>(p);
                           (*m->handler)(m->id);
                         }),
                         std::make_unique<MenuItem>(MenuItem{handler, id}));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);  // the menu sinks the item's floating reference
  return item;
}

// The tray lives as long as the process: its indicator, its menu and the handler of its items.
struct Tray {
  std::unique_ptr<TrayHandler> handler;
  webview::GObjectPtr<GtkWidget> menu;
  webview::GObjectPtr<AppIndicator> indicator;
};

}  // namespace

Status create_tray(const webview::RgbaIcon& icon, std::string_view title, TrayHandler on_item) {
  // Never destroyed: the tray lives until the process ends, and no GTK call may run after that.
  static Tray& tray = *new Tray;
  if (tray.indicator) return Error{"the tray icon exists already"};
  tray.handler = std::make_unique<TrayHandler>(std::move(on_item));
  tray.menu = webview::sink_object(gtk_menu_new());
  GtkWidget* menu = tray.menu.get();
  GtkWidget* show = add_item(menu, "显示窗口", "show", tray.handler.get());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add_item(menu, "退出", "quit", tray.handler.get());
  gtk_widget_show_all(menu);

  // Without an icon file the tray icon is built without an icon, not refused.
  std::string icon_path = icon.width > 0 ? write_icon_file(icon) : std::string{};
  tray.indicator = webview::adopt(app_indicator_new("main-tray", icon_path.empty() ? "" : icon_path.c_str(),
                                                    APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
  AppIndicator* indicator = tray.indicator.get();
  if (!indicator) return Error{"the tray icon could not be created"};
  app_indicator_set_title(indicator, std::string(title).c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return Ok{};
}

}  // namespace corvel::shell
