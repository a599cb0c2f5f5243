// IndicatorTray: the menu-bar icon as an Ayatana AppIndicator with a GTK
// menu (exported to the panel over the session bus). Without a session bus
// no indicator is made (the library would try to start a bus with
// dbus-launch, and warn): the menu exists, takes its updates and shows
// nowhere. Main thread only.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include "desktop/src/shell/shell.h"

typedef struct _AppIndicator AppIndicator;

namespace qvl::shell::gtk {

class IndicatorTray final : public Tray {
 public:
  static Result<std::unique_ptr<IndicatorTray>> create(TraySpec shape, const std::string& program_name,
                                                       bool session_bus);
  ~IndicatorTray() override;

  const std::string& id() const { return id_; }
  GtkWidget* menu() const { return menu_; }
  // Takes the icon off the panel (the app is ending).
  void hide();

  void set_title(const std::string& title) override;
  bool set_label(const std::string& id, const std::string& label) override;
  bool set_checked(const std::string& id, bool checked) override;
  bool set_enabled(const std::string& id, bool enabled) override;

 private:
  struct Item {
    IndicatorTray* tray;
    std::string id;
    MenuItemKind kind;
    GtkWidget* widget;
    gulong handler;
  };

  IndicatorTray(std::string id, std::function<void(const std::string&)> on_menu);
  Item* find(const std::string& id);
  static void on_activate(GtkMenuItem* widget, gpointer item) noexcept;

  std::string id_;
  std::function<void(const std::string&)> on_menu_;
  AppIndicator* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
  std::vector<std::unique_ptr<Item>> items_;
};

}  // namespace qvl::shell::gtk
