/*
 * Runs the app on GTK's main loop and owns what lives there: web windows, the tray icon, dialogs,
 * the second-start server and the session-bus watch. start_platform sets up GTK, that watch, the
 * posted-work source and the signal sources; run_loop then blocks in gtk_main while their
 * callbacks arrive on the same thread. At the end prepare_exit hides what the user sees, tear_down
 * destroys it, and stop_platform removes the sources. Web windows hand page requests and bridge
 * calls to serve and deliver, which pass them to the app's handlers.
 */
#include "desktop/src/shell/gtk/gtk_shell.h"

#include <glib-unix.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "desktop/src/shell/gtk/indicator_tray.h"
#include "desktop/src/shell/gtk/web_window.h"
#include "desktop/src/shell/system_open.h"

namespace qvl::shell::gtk {

namespace {

// Response ids of the two dialog buttons.
constexpr gint kCancelResponse = 1;
// Both ids are positive because GTK's own response ids are negative, so closing the dialog by
// Escape or its title bar matches neither button.
constexpr gint kConfirmResponse = 2;

// The name a status-notifier host owns while it shows indicators.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
// Startup blocks on the NameHasOwner call, so a silent bus holds that call up for two seconds at
// most.
constexpr gint kBusCallMs = 2000;

// An unset variable and an empty one both give "", so callers have a single case to test.
std::string env_text(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Whether GLib would find a session bus without starting one: its address
// in the environment, or the per-user bus socket. Otherwise GLib (and the
// indicator library through it) would try dbus-launch.
bool session_bus_configured() {
  if (!env_text("DBUS_SESSION_BUS_ADDRESS").empty()) return true;
  const std::string runtime = env_text("XDG_RUNTIME_DIR");
  struct stat st {};
  // The path must be a socket; a plain file or folder named "bus" does not count as a session bus.
  return !runtime.empty() && ::stat((runtime + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Why the display cannot be opened, in the user's terms.
std::string display_failure() {
  const std::string x11 = env_text("DISPLAY");
  const std::string wayland = env_text("WAYLAND_DISPLAY");
  if (x11.empty() && wayland.empty()) {
    return "cannot open the display: neither DISPLAY nor WAYLAND_DISPLAY is set (run it in a desktop session; "
           "in a terminal without one, under xvfb-run -a)";
  }
  // DISPLAY wins when both are set: with DISPLAY=:0 and WAYLAND_DISPLAY=wayland-0 the text names
  // only DISPLAY=:0.
  return fmt::format("cannot open the display: no X11 or Wayland display answers at {}",
                     x11.empty() ? "WAYLAND_DISPLAY=" + wayland : "DISPLAY=" + x11);
}

}  // namespace

// A GLib source that is ready while posted work waits; woken from any
// thread by g_main_context_wakeup, which touches no object of ours.
struct GtkShell::QueueSource {
  // Must stay the first member: GLib allocates the whole struct but hands out a GSource*, which
  // the callbacks cast back. No constructor runs on that memory, so the other members must be
  // plain data.
  GSource base;
  GtkShell* shell;
};

// The timeout of -1 sets no limit on the poll, so the loop sleeps until something wakes it; for
// posted work that is the g_main_context_wakeup call given to the base class.
gboolean GtkShell::on_queue_prepare(GSource* source, gint* timeout) {
  *timeout = -1;
  return on_queue_check(source);
}

// Asked again after the poll, which catches work posted while the loop slept.
gboolean GtkShell::on_queue_check(GSource* source) {
  return reinterpret_cast<QueueSource*>(source)->shell->has_posted();
}

gboolean GtkShell::on_queue_dispatch(GSource* source, GSourceFunc, gpointer) {
  reinterpret_cast<QueueSource*>(source)->shell->run_posted();
  // Returning G_SOURCE_REMOVE here would destroy the source after its first batch, and later posts
  // would never run.
  return G_SOURCE_CONTINUE;
}

// The dialog's answer, given once: by the response, or when the dialog goes
// without one (the app ending), as dismissed.
struct GtkShell::PendingDialog {
  GtkShell* shell;
  std::string confirm;
  std::string cancel;
  std::function<void(DialogAnswer)> done;
  ~PendingDialog() {
    // on_dialog_response empties `done` before the dialog goes, so this runs only for a dialog
    // that was never answered.
    if (done) done({});
  }
};

GtkShell::GtkShell(GtkShellOptions options)
    : Shell([] { g_main_context_wakeup(nullptr); }), options_(std::move(options)) {}

// After a normal prepare_exit, tear_down and stop_platform these members are already empty or
// null, and each step then does nothing.
GtkShell::~GtkShell() {
  // Windows and the icon before the loop's source: their teardown may post.
  for (GtkWidget* dialog : std::exchange(dialogs_, {})) gtk_widget_destroy(dialog);
  windows_.clear();
  tray_.reset();
  instance_server_.reset();
  stop_platform();
}

Status GtkShell::start_platform() {
  // Set before GTK initialises, because GDK takes the window class from the program name at that
  // point.
  g_set_prgname(options_.program_name.c_str());
  // Unlike gtk_init, the checked form returns when no display opens, so the caller gets a failure
  // text instead of an ended process.
  if (!gtk_init_check(nullptr, nullptr)) return fail("{}", display_failure());
  gtk_window_set_default_icon_name(options_.program_name.c_str());
  watch_tray_host();
  if (!queue_source_) {
    // Static because GLib keeps the pointer to this table for as long as the source lives.
    static GSourceFuncs funcs = {&GtkShell::on_queue_prepare,
                                 &GtkShell::on_queue_check,
                                 &GtkShell::on_queue_dispatch,
                                 nullptr,
                                 nullptr,
                                 nullptr};
    // This reference is ours and the context takes another on attach; stop_platform gives back
    // both.
    queue_source_ = g_source_new(&funcs, sizeof(QueueSource));
    reinterpret_cast<QueueSource*>(queue_source_)->shell = this;
    g_source_attach(queue_source_, nullptr);
  }
  // GLib turns these signals into ordinary main-loop callbacks, so on_signal does not run in
  // signal-handler context and may call normal code.
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    signal_sources_.push_back(g_unix_signal_add(sig, &on_signal, this));
  return {};
}

void GtkShell::run_loop() { gtk_main(); }

void GtkShell::quit_loop() {
  // gtk_main_quit needs a running loop; at level 0 there is none to leave.
  if (gtk_main_level() > 0) gtk_main_quit();
}

gboolean GtkShell::on_signal(gpointer self) noexcept {
  static_cast<GtkShell*>(self)->request_exit(0);
  // Keeping the source matters: removing the last one for a signal restores its default action,
  // and a second Ctrl-C would kill the process in the middle of its exit.
  return G_SOURCE_CONTINUE;
}

void GtkShell::prepare_exit() {
  // A start arriving from now on finds no socket and then the lock, which
  // this process holds until it ends: it is told so, rather than being
  // handed over to an app that is going.
  instance_server_.reset();
  // Gone from the screen at once, while the exit may wait for the node.
  for (auto& w : windows_) w->hide();
  if (tray_) tray_->hide();
  // The hide requests may still sit in GDK's output buffer; without the flush they could stay
  // there while the loop is not running.
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void GtkShell::tear_down() {
  // Dialogs go before windows: they are made with DESTROY_WITH_PARENT, so destroying a parent
  // first would take its dialogs along while the list still named them.
  for (GtkWidget* dialog : std::exchange(dialogs_, {})) gtk_widget_destroy(dialog);
  // Destroying a window reports it gone; the list is emptied first so that
  // the report finds nothing to remove.
  auto windows = std::exchange(windows_, {});
  // window_destroyed returns early on the empty list, so it does not report this as the last
  // window being closed.
  windows.clear();
  tray_.reset();
}

void GtkShell::watch_tray_host() {
  // Either outcome is remembered: a connection is kept, and a failed attempt is not repeated by a
  // later call.
  if (session_bus_ || !no_session_bus_.empty()) return;
  if (!session_bus_configured()) {
    no_session_bus_ = "no session bus";
    return;
  }
  GError* error = nullptr;
  session_bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!session_bus_) {
    no_session_bus_ = fmt::format("the session bus does not answer: {}", error ? error->message : "no reason given");
    g_clear_error(&error);
    return;
  }
  g_dbus_connection_set_exit_on_close(session_bus_, FALSE);
  // Asked once now, so that the first answer is right; then followed.
  GVariant* owned = g_dbus_connection_call_sync(
      session_bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", kWatcherName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusCallMs, nullptr, &error);
  // A failed query is not an error for the app: `owned` is null, host_present_ keeps its value,
  // and the watch below still follows the name.
  g_clear_error(&error);
  if (owned) {
    gboolean has = FALSE;
    g_variant_get(owned, "(b)", &has);
    host_present_ = has;
    g_variant_unref(owned);
  }
  host_watch_ = g_bus_watch_name_on_connection(session_bus_, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                               &GtkShell::on_host_appeared, &GtkShell::on_host_vanished, this,
                                               nullptr);
}

void GtkShell::on_host_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer self) noexcept {
  static_cast<GtkShell*>(self)->host_present_ = true;
}

void GtkShell::on_host_vanished(GDBusConnection*, const gchar*, gpointer self) noexcept {
  static_cast<GtkShell*>(self)->host_present_ = false;
}

std::optional<std::string> GtkShell::tray_unavailable() {
  require_main_thread("tray_unavailable");
  // With neither a connection nor a reason recorded, watch_tray_host has not run yet.
  if (!session_bus_) return no_session_bus_.empty() ? "the window system is not started" : no_session_bus_;
  if (!host_present_) return fmt::format("no status-notifier host: nothing owns {} on the session bus", kWatcherName);
  return std::nullopt;
}

void GtkShell::stop_platform() {
  // Each handle is cleared as it is released, so a second call finds nothing to do. The watch ends
  // before the connection it uses is released.
  if (host_watch_) g_bus_unwatch_name(std::exchange(host_watch_, 0));
  if (session_bus_) g_object_unref(std::exchange(session_bus_, nullptr));
  for (guint id : std::exchange(signal_sources_, {})) g_source_remove(id);
  if (queue_source_) {
    // Destroying detaches the source from the context, so no callback can reach this shell again;
    // the unref then drops the reference from g_source_new.
    g_source_destroy(queue_source_);
    g_source_unref(queue_source_);
    queue_source_ = nullptr;
  }
}

bool GtkShell::hand_over(const std::filesystem::path& socket, const SecondStart& start) {
  return shell::hand_over(socket, start);
}

Status GtkShell::serve_second_starts(const std::filesystem::path& socket,
                                     std::function<void(SecondStart)> handler) {
  require_main_thread("serve_second_starts");
  auto server =
      InstanceServer::start(socket, [post = poster(), handler = std::move(handler)](SecondStart start) {
        // The handler is copied into every posted task, so it can serve any number of starts, and
        // it runs from the posted-work queue rather than inside the server's callback.
        return post([handler, start = std::move(start)] { handler(start); });
      });
  if (!server.ok()) return server.error();
  instance_server_ = std::move(*server);
  return {};
}

void GtkShell::configure_autostart(AutostartEntry entry) {
  require_main_thread("configure_autostart");
  autostart_entry_ = std::move(entry);
}

namespace {

// Built afresh for each request, so the folder follows the current environment and a missing one
// is reported to that caller.
Result<XdgAutostart> autostart_of(const std::optional<AutostartEntry>& entry) {
  if (!entry) return fail("start at login is not set up");
  QVL_ASSIGN(auto folder, autostart_folder());
  return XdgAutostart(*entry, std::move(folder));
}

}  // namespace

Result<bool> GtkShell::autostart_enabled() {
  require_main_thread("autostart_enabled");
  QVL_ASSIGN(auto autostart, autostart_of(autostart_entry_));
  return autostart.enabled();
}

Status GtkShell::set_autostart(bool on) {
  require_main_thread("set_autostart");
  QVL_ASSIGN(auto autostart, autostart_of(autostart_entry_));
  return on ? autostart.enable() : autostart.disable();
}

Result<Window*> GtkShell::create_window(WindowSpec shape) {
  require_main_thread("create_window");
  // Labels are the lookup key, so they must be unique. The check also has to read the label before
  // the spec is moved from.
  if (window(shape.label)) return fail("a window labelled {} exists already", shape.label);
  QVL_ASSIGN(auto created, WebWindow::create(*this, std::move(shape)));
  windows_.push_back(std::move(created));
  // The pointer is to the heap object, so it stays valid when the vector grows, and ends when
  // window_destroyed erases the window.
  return windows_.back().get();
}

Window* GtkShell::window(std::string_view label) {
  require_main_thread("window");
  for (auto& w : windows_) {
    if (w->label() == label) return w.get();
  }
  return nullptr;
}

GtkWidget* GtkShell::window_widget(std::string_view label) {
  for (auto& w : windows_) {
    if (w->label() == label) return w->widget();
  }
  return nullptr;
}

void GtkShell::window_destroyed(WebWindow* gone) {
  auto it = std::find_if(windows_.begin(), windows_.end(), [&](const auto& w) { return w.get() == gone; });
  if (it == windows_.end()) return;
  // Erasing frees the WebWindow, so `gone` must not be used after this. With two windows, the
  // first close leaves one and reports nothing; the second calls last_window_closed.
  windows_.erase(it);
  if (windows_.empty()) last_window_closed();
}

Result<Tray*> GtkShell::create_tray(TraySpec shape) {
  require_main_thread("create_tray");
  if (tray_) return fail("the menu-bar icon exists already");
  QVL_ASSIGN(tray_, IndicatorTray::create(std::move(shape), options_.program_name, session_bus_ != nullptr));
  return tray_.get();
}

Tray* GtkShell::tray(std::string_view id) {
  require_main_thread("tray");
  return tray_ && tray_->id() == id ? tray_.get() : nullptr;
}

GtkWidget* GtkShell::tray_menu() { return tray_ ? tray_->menu() : nullptr; }

// Returns at once; `done` is called later, from the response or when the dialog's closure is
// freed.
void GtkShell::show_dialog(DialogSpec shape, std::function<void(DialogAnswer)> done) {
  require_main_thread("show_dialog");
  GtkWindow* parent = nullptr;
  for (auto& w : windows_) {
    // The last visible window in creation order becomes the parent; with none visible the dialog
    // has no parent.
    if (w->visible()) parent = GTK_WINDOW(w->widget());
  }
  // The title goes through "%s" so that a percent sign in it is not read as a format.
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_QUESTION,
                                             GTK_BUTTONS_NONE, "%s", shape.title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", shape.message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), shape.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(dialog), shape.cancel.c_str(), kCancelResponse);
  gtk_dialog_add_button(GTK_DIALOG(dialog), shape.confirm.c_str(), kConfirmResponse);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), kConfirmResponse);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // The signal's closure owns this object, and on_dialog_gone deletes it when the closure is
  // freed.
  auto* pending = new PendingDialog{this, std::move(shape.confirm), std::move(shape.cancel), std::move(done)};
  g_signal_connect_data(dialog, "response", G_CALLBACK(&GtkShell::on_dialog_response), pending,
                        &GtkShell::on_dialog_gone, GConnectFlags(0));
  dialogs_.push_back(dialog);
  gtk_window_present(GTK_WINDOW(dialog));
}

void GtkShell::on_dialog_response(GtkDialog* dialog, gint response, gpointer data) noexcept {
  auto* pending = static_cast<PendingDialog*>(data);
  DialogAnswer answer;
  if (response == kConfirmResponse) answer.button = pending->confirm;
  if (response == kCancelResponse) answer.button = pending->cancel;
  // Order matters: `done` is taken out so that the destructor does not answer again, and the shell
  // is read while `pending` still exists. The callback runs last, when the dialog is gone from the
  // list, so it may open another.
  auto done = std::exchange(pending->done, nullptr);
  GtkShell* shell = pending->shell;
  std::erase(shell->dialogs_, GTK_WIDGET(dialog));
  // Frees `pending` (the signal's closure goes with the widget).
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(answer));
}

void GtkShell::on_dialog_gone(gpointer data, GClosure*) noexcept { delete static_cast<PendingDialog*>(data); }

Status GtkShell::open(std::string_view text) { return open_with_system(text); }

SchemeResponse GtkShell::serve(const SchemeRequest& request) const {
  // A page asking before a handler is set still gets an answer.
  if (!scheme_handler()) return not_found();
  return scheme_handler()(request);
}

void GtkShell::deliver(BridgeCall call, BridgeReply reply) const {
  if (!bridge_handler()) {
    // Without this the page's promise would stay pending.
    reply.reject(std::string(BridgeReply::kNoHandler));
    return;
  }
  bridge_handler()(std::move(call), std::move(reply));
}

}  // namespace qvl::shell::gtk
