// desktop_fake_bus_service: a stand-in for a D-Bus service the app talks to,
// on a private bus of the test's own.
//
// Usage: desktop_fake_bus_service logind|watcher [--address ADDRESS]
//   logind   owns org.freedesktop.login1 and answers Manager.Inhibit with a
//            descriptor: the read end of a pipe whose write end it keeps.
//            Prints "inhibit: WHAT|WHO|WHY|MODE" for each call and
//            "released: 1" once every copy of that descriptor is closed.
//   watcher  owns org.kde.StatusNotifierWatcher (a status-notifier host, as
//            a panel with indicators has) and takes registrations: prints
//            "watcher_item: SERVICE" for each.
// The bus is ADDRESS, else the session bus. "ready: NAME" is printed once the
// name is owned; it runs until SIGTERM or the bus goes away.
#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <glib-unix.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kLogindXml = R"(<node><interface name="org.freedesktop.login1.Manager">
  <method name="Inhibit"><arg type="s" direction="in"/><arg type="s" direction="in"/>
    <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="h" direction="out"/></method>
</interface></node>)";

constexpr const char* kWatcherXml = R"(<node><interface name="org.kde.StatusNotifierWatcher">
  <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
  <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
  <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
  <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  <property name="ProtocolVersion" type="i" access="read"/>
  <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
  <signal name="StatusNotifierHostRegistered"/>
</interface></node>)";

void say(const char* name, const std::string& value) {
  std::printf("%s: %s\n", name, value.c_str());
  std::fflush(stdout);
}

struct Service {
  bool logind = false;
  std::vector<std::string> items;
  GMainLoop* loop = nullptr;
  int status = 0;
};

gboolean on_released(gint fd, GIOCondition, gpointer) {
  say("released", "1");
  ::close(fd);
  return G_SOURCE_REMOVE;
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar* path, const gchar* iface, const gchar* method,
             GVariant* params, GDBusMethodInvocation* call, gpointer data) {
  auto* s = static_cast<Service*>(data);
  if (std::strcmp(method, "Inhibit") == 0) {
    const gchar *what, *who, *why, *mode;
    g_variant_get(params, "(&s&s&s&s)", &what, &who, &why, &mode);
    say("inhibit", std::string(what) + "|" + who + "|" + why + "|" + mode);
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      g_dbus_method_invocation_return_error_literal(call, G_IO_ERROR, G_IO_ERROR_FAILED, "no pipe");
      return;
    }
    GUnixFDList* list = g_unix_fd_list_new_from_array(&fds[0], 1);  // takes the read end
    // The write end sees an error once no reader is left: the lock is gone.
    g_unix_fd_add(fds[1], G_IO_ERR, &on_released, nullptr);
    g_dbus_method_invocation_return_value_with_unix_fd_list(call, g_variant_new("(h)", 0), list);
    g_object_unref(list);
    return;
  }
  if (std::strcmp(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* item;
    g_variant_get(params, "(&s)", &item);
    // An item names its object path; its service is the caller.
    const std::string service = item[0] == '/' ? std::string(sender) + item : item;
    say("watcher_item", service);
    s->items.push_back(service);
    g_dbus_connection_emit_signal(bus, nullptr, path, iface, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", service.c_str()), nullptr);
  }
  g_dbus_method_invocation_return_value(call, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer data) {
  auto* s = static_cast<Service*>(data);
  if (std::strcmp(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (std::strcmp(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const std::string& i : s->items) g_variant_builder_add(&b, "s", i.c_str());
  return g_variant_builder_end(&b);
}

void on_name(GDBusConnection*, const gchar* name, gpointer) { say("ready", name); }

void on_name_lost(GDBusConnection*, const gchar* name, gpointer data) {
  std::fprintf(stderr, "the name %s cannot be owned\n", name);
  auto* s = static_cast<Service*>(data);
  s->status = 1;
  g_main_loop_quit(s->loop);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || (std::strcmp(argv[1], "logind") != 0 && std::strcmp(argv[1], "watcher") != 0)) {
    std::fprintf(stderr, "usage: desktop_fake_bus_service logind|watcher [--address ADDRESS]\n");
    return 2;
  }
  Service s;
  s.logind = std::strcmp(argv[1], "logind") == 0;
  const char* address = nullptr;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--address") == 0 && i + 1 < argc) address = argv[++i];
  }

  GError* error = nullptr;
  GDBusConnection* bus =
      address ? g_dbus_connection_new_for_address_sync(
                    address,
                    GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                         G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                    nullptr, nullptr, &error)
              : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "no bus: %s\n", error ? error->message : "?");
    return 1;
  }
  g_dbus_connection_set_exit_on_close(bus, TRUE);
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(s.logind ? kLogindXml : kWatcherXml, &error);
  static const GDBusInterfaceVTable vtable = {&on_call, &on_property, nullptr, {}};
  g_dbus_connection_register_object(bus, s.logind ? "/org/freedesktop/login1" : "/StatusNotifierWatcher",
                                    info->interfaces[0], &vtable, &s, nullptr, &error);
  if (error) {
    std::fprintf(stderr, "cannot serve: %s\n", error->message);
    return 1;
  }
  s.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, s.logind ? "org.freedesktop.login1" : "org.kde.StatusNotifierWatcher",
                               G_BUS_NAME_OWNER_FLAGS_NONE, &on_name, &on_name_lost, &s, nullptr);
  g_unix_signal_add(SIGTERM, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, s.loop);
  g_main_loop_run(s.loop);
  return s.status;
}
