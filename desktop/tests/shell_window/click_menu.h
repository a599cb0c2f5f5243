// For the window tests: activates the menu-bar menu's item with this label,
// as a click does. False when the menu or the item is missing.
#pragma once

#include <gtk/gtk.h>

#include <string>

#include "desktop/src/shell/gtk/gtk_shell.h"

namespace qvl::shell::gtk::testing {

inline bool click_menu(GtkShell& shell, const std::string& label) {
  GtkWidget* menu = shell.tray_menu();
  if (!menu) return false;
  bool found = false;
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = items; l; l = l->next) {
    if (GTK_IS_MENU_ITEM(l->data) && !GTK_IS_SEPARATOR_MENU_ITEM(l->data) &&
        label == gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) {
      gtk_menu_item_activate(GTK_MENU_ITEM(l->data));
      found = true;
      break;
    }
  }
  g_list_free(items);
  return found;
}

}  // namespace qvl::shell::gtk::testing
