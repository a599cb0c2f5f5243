/*
 * Asks logind for an inhibitor in one blocking call and wraps the descriptor from the answer in an
 * object that closes it when destroyed. A failure at any stage gives null, with the GLib objects
 * obtained so far released.
 */
#include "desktop/src/main/sleep_guard.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>

#include "util/file.h"

namespace qvl::desktop {
namespace {

// Bounds how long take() can block its thread on the Inhibit call.
constexpr int kCallTimeoutMs = 4000;

class InhibitorLock final : public PowerAssertion {
 public:
  explicit InhibitorLock(files::UniqueFd fd) : fd_(std::move(fd)) {}

 private:
  files::UniqueFd fd_;
};

class LogindSleepGuard final : public SleepGuard {
 public:
  std::unique_ptr<PowerAssertion> take() override {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
      g_clear_error(&error);
      return nullptr;
    }
    GUnixFDList* fds = nullptr;
    GVariant* reply = g_dbus_connection_call_with_unix_fd_list_sync(
        bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "Inhibit",
        g_variant_new("(ssss)", "sleep:idle", "Quorveler", "Quorveler validator is running", "block"),
        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &fds, nullptr, &error);
    g_object_unref(bus);
    if (!reply) {
      g_clear_error(&error);
      return nullptr;
    }
    // The reply holds an index into the descriptor list that came with it, not a descriptor.
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    g_variant_unref(reply);
    int fd = -1;
    if (fds) {
      // This returns a duplicate, so releasing the list below leaves our descriptor open; on error
      // it is -1.
      fd = g_unix_fd_list_get(fds, index, &error);
      g_clear_error(&error);
      g_object_unref(fds);
    }
    if (fd < 0) return nullptr;
    return std::make_unique<InhibitorLock>(files::UniqueFd(fd));
  }
};

}  // namespace

std::unique_ptr<SleepGuard> make_logind_sleep_guard() { return std::make_unique<LogindSleepGuard>(); }

}  // namespace qvl::desktop
