/*
 * Builds a tray menu from a spec and, when there is a session bus, shows it through an app
 * indicator. create picks the icon, makes a widget and an Item record for each menu entry, and
 * connects the clickable ones to on_activate, which passes the item's id to the app's callback.
 * The setters look an item up by id and change its widget in place. Without a bus the menu still
 * exists, and set_title and hide do nothing.
 */
#include "desktop/src/shell/gtk/indicator_tray.h"

#include <libayatana-appindicator/app-indicator.h>

#include "util/file.h"

namespace qvl::shell::gtk {

namespace {

// Shown when the app gives no image of its own.
constexpr const char* kStockIcon = "application-x-executable";

}  // namespace

IndicatorTray::IndicatorTray(std::string id, std::function<void(const std::string&)> on_menu)
    : id_(std::move(id)), on_menu_(std::move(on_menu)) {}

Result<std::unique_ptr<IndicatorTray>> IndicatorTray::create(TraySpec shape, const std::string& program_name,
                                                             bool session_bus) {
  std::string icon = kStockIcon;
  // A name the icon theme knows wins, then the app's own PNG, then the stock icon. A name missing
  // from the theme with no PNG therefore ends at the stock icon.
  if (!shape.icon_name.empty() && gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), shape.icon_name.c_str())) {
    icon = shape.icon_name;
  } else if (!shape.icon_png.empty()) {
    if (shape.icon_file.empty()) return fail("the menu-bar icon's image has no file to be written to");
    // The indicator takes an icon name or a path rather than image bytes, so the PNG has to be on
    // disk first.
    Status written = files::replace_file(shape.icon_file.string(), shape.icon_png, 0600);
    if (!written.ok()) {
      return fail(ErrorCode::io, "cannot write the menu-bar icon's image {}: {}", shape.icon_file.string(),
                  written.error().message());
    }
    icon = shape.icon_file.string();
  }

  std::unique_ptr<IndicatorTray> tray(new IndicatorTray(shape.id, std::move(shape.on_menu)));
  tray->menu_ = gtk_menu_new();
  // A new menu has only a floating reference; sinking it makes it ours, which the destructor's
  // unref gives back.
  g_object_ref_sink(tray->menu_);
  for (const MenuItem& item : shape.menu) {
    GtkWidget* widget = nullptr;
    switch (item.kind) {
      case MenuItemKind::separator: widget = gtk_separator_menu_item_new(); break;
      case MenuItemKind::check:
        widget = gtk_check_menu_item_new_with_label(item.label.c_str());
        // Set before the handler is connected below, so the initial mark does not reach the app as
        // a click.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked);
        break;
      case MenuItemKind::plain: widget = gtk_menu_item_new_with_label(item.label.c_str()); break;
    }
    gtk_widget_set_sensitive(widget, item.enabled);
    gtk_menu_shell_append(GTK_MENU_SHELL(tray->menu_), widget);
    // Held by pointer because the signal handler keeps the record's address, which must not move
    // as items_ grows.
    auto entry = std::make_unique<Item>(Item{tray.get(), item.id, item.kind, widget, 0});
    if (item.kind != MenuItemKind::separator) {
      entry->handler =
          g_signal_connect(widget, "activate", G_CALLBACK(&IndicatorTray::on_activate), entry.get());
    }
    tray->items_.push_back(std::move(entry));
  }
  gtk_widget_show_all(tray->menu_);

  if (!session_bus) return tray;
  const std::string indicator_id = program_name + "-" + shape.id;
  tray->indicator_ =
      app_indicator_new(indicator_id.c_str(), icon.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // On this return the unique_ptr destroys the tray, which releases the menu already built.
  if (!tray->indicator_) return fail("cannot create the menu-bar icon");
  app_indicator_set_title(tray->indicator_, shape.title.c_str());
  app_indicator_set_menu(tray->indicator_, GTK_MENU(tray->menu_));
  app_indicator_set_status(tray->indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

IndicatorTray::~IndicatorTray() {
  for (auto& item : items_) {
    // The handlers' data are the Item records that die with this object, so they are disconnected
    // while the widgets still exist. Separators have handler 0 and are skipped.
    if (item->handler) g_signal_handler_disconnect(item->widget, item->handler);
  }
  if (indicator_) {
    app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(indicator_);
  }
  if (menu_) {
    gtk_widget_destroy(menu_);
    g_object_unref(menu_);
  }
}

void IndicatorTray::hide() {
  if (indicator_) app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_PASSIVE);
}

void IndicatorTray::on_activate(GtkMenuItem* widget, gpointer data) noexcept {
  auto* item = static_cast<Item*>(data);
  if (item->kind == MenuItemKind::check) {
    // GTK has flipped the mark already; it shows the app's state, which the
    // handler sets, so the click's flip is taken back.
    GtkCheckMenuItem* check = GTK_CHECK_MENU_ITEM(widget);
    // Changing the mark emits "activate" again, so without the block this function would call
    // itself. For an unchecked item, the click sets the mark, this clears it, and it returns only
    // if the app calls set_checked(id, true).
    g_signal_handler_block(widget, item->handler);
    gtk_check_menu_item_set_active(check, !gtk_check_menu_item_get_active(check));
    g_signal_handler_unblock(widget, item->handler);
  }
  if (item->tray->on_menu_) item->tray->on_menu_(item->id);
}

IndicatorTray::Item* IndicatorTray::find(const std::string& id) {
  for (auto& item : items_) {
    // Separators never match, even by id, so callers can treat the widget as a labelled menu item.
    if (item->id == id && item->kind != MenuItemKind::separator) return item.get();
  }
  return nullptr;
}

void IndicatorTray::set_title(const std::string& title) {
  if (indicator_) app_indicator_set_title(indicator_, title.c_str());
}

bool IndicatorTray::set_label(const std::string& id, const std::string& label) {
  Item* item = find(id);
  if (!item) return false;
  gtk_menu_item_set_label(GTK_MENU_ITEM(item->widget), label.c_str());
  return true;
}

bool IndicatorTray::set_checked(const std::string& id, bool checked) {
  Item* item = find(id);
  // False means an unknown id or an item that has no mark; the widget is then left alone.
  if (!item || item->kind != MenuItemKind::check) return false;
  // Setting the mark activates the item in GTK; that is no user's choice.
  g_signal_handler_block(item->widget, item->handler);
  gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item->widget), checked);
  g_signal_handler_unblock(item->widget, item->handler);
  return true;
}

bool IndicatorTray::set_enabled(const std::string& id, bool enabled) {
  Item* item = find(id);
  if (!item) return false;
  gtk_widget_set_sensitive(item->widget, enabled);
  return true;
}

}  // namespace qvl::shell::gtk
