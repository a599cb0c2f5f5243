// GtkShell: the window shell on Linux, GTK 3 with WebKitGTK 4.1 for the
// window and Ayatana AppIndicator for the menu-bar icon.
//
// The loop is gtk_main() on the thread that calls run(); posted work reaches
// it through a GLib source of its own, woken by g_main_context_wakeup, so a
// background thread never calls into GTK. SIGINT, SIGTERM and SIGHUP become
// an exit request with code 0 (as the "quit" item's), so that a session's
// log-out or a Ctrl-C at the terminal stops the node too. No session bus is
// needed: without one (neither DBUS_SESSION_BUS_ADDRESS nor
// $XDG_RUNTIME_DIR/bus) the menu-bar icon is not made, and single instance
// works through its socket. With one, the shell follows the owner of
// org.kde.StatusNotifierWatcher, the status-notifier host that shows
// indicators (stock GNOME has none): tray_unavailable() says whether the
// icon can be seen now. The session bus going away does not end the app
// (GLib's default would, leaving the node behind).
//
// Each window has a WebKit context of its own whose website data live in
// WindowSpec::data_dir. kAppScheme is registered on it as secure (its pages
// are secure contexts: `crypto.subtle`, and loopback `http://` fetches are
// not mixed content) and CORS-enabled (module scripts and fetch() of the
// app's own files work); the bridge is described in bridge_scripts.h.
//
// Thread-safety: as Shell.
#pragma once

#include <gtk/gtk.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/src/shell/autostart.h"
#include "desktop/src/shell/instance_socket.h"
#include "desktop/src/shell/shell.h"

namespace qvl::shell::gtk {

class WebWindow;
class IndicatorTray;

struct GtkShellOptions {
  // The program's name as the window system knows it (WM_CLASS, the
  // indicator's identifier).
  std::string program_name = "quorveler-desktop";
};

class GtkShell final : public Shell {
 public:
  explicit GtkShell(GtkShellOptions options = {});
  ~GtkShell() override;

  bool hand_over(const std::filesystem::path& socket, const SecondStart& start) override;
  Status serve_second_starts(const std::filesystem::path& socket,
                             std::function<void(SecondStart)> handler) override;

  void configure_autostart(AutostartEntry entry) override;
  Result<bool> autostart_enabled() override;
  Status set_autostart(bool on) override;

  Result<Window*> create_window(WindowSpec shape) override;
  Window* window(std::string_view label) override;
  Result<Tray*> create_tray(TraySpec shape) override;
  Tray* tray(std::string_view id) override;
  std::optional<std::string> tray_unavailable() override;
  void show_dialog(DialogSpec shape, std::function<void(DialogAnswer)> done) override;
  Status open(std::string_view text) override;

  // For the window tests: the widgets a user would act on.
  GtkWidget* window_widget(std::string_view label);
  GtkWidget* tray_menu();
  std::vector<GtkWidget*> open_dialogs() const { return dialogs_; }

 protected:
  Status start_platform() override;
  void run_loop() override;
  void quit_loop() override;
  void prepare_exit() override;
  void tear_down() override;
  void stop_platform() override;

 private:
  friend class WebWindow;
  struct QueueSource;
  struct PendingDialog;

  // Called by WebWindow.
  SchemeResponse serve(const SchemeRequest& request) const;
  void deliver(BridgeCall call, BridgeReply reply) const;
  void window_destroyed(WebWindow* window);

  static gboolean on_queue_prepare(GSource* source, gint* timeout);
  static gboolean on_queue_check(GSource* source);
  static gboolean on_queue_dispatch(GSource* source, GSourceFunc, gpointer);
  static gboolean on_signal(gpointer self) noexcept;
  static void on_dialog_response(GtkDialog* dialog, gint response, gpointer data) noexcept;
  static void on_dialog_gone(gpointer data, GClosure*) noexcept;
  void watch_tray_host();
  static void on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) noexcept;
  static void on_host_vanished(GDBusConnection*, const gchar*, gpointer self) noexcept;

  GtkShellOptions options_;
  GSource* queue_source_ = nullptr;
  std::vector<guint> signal_sources_;
  std::vector<std::unique_ptr<WebWindow>> windows_;
  std::unique_ptr<IndicatorTray> tray_;
  std::vector<GtkWidget*> dialogs_;
  std::unique_ptr<InstanceServer> instance_server_;
  std::optional<AutostartEntry> autostart_entry_;
  GDBusConnection* session_bus_ = nullptr;
  std::string no_session_bus_;  // why there is none, when there is none
  guint host_watch_ = 0;
  bool host_present_ = false;
};

}  // namespace qvl::shell::gtk
