// desktop_user_driver: quorveler-desktop as its main() runs it (the App on
// the GTK shell, the environment's data directory, profile and node
// program), with its window driven from standard input, so that a script
// outside can act as the user and, between two steps, kill the app's node
// or the app itself.
//
// Each line on standard input is one JSON object {"id": N, "op": OP, ...}:
//   eval   "js": the body of an async function, run in the window's top
//          frame; the answer is its awaited value as JSON
//   shot   "path": the window's visible part written there as PNG; the
//          answer is its size in bytes
//   state  {"node_pid", "url", "visible"}
//   close  the window's close button
//   menu   "label": the menu-bar menu's item with that label activated
//   quit   the menu's "Quit Quorveler (stops the node)"
//   dialog the open dialogs' titles; with "accept": true, each one's default
//          (confirming) button pressed
// and each answer is one line "reply N ok JSON" or "reply N err TEXT".
// "ready" is printed once the set-up step has run and the window exists,
// "exit CODE" when the app's loop has ended.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "desktop/src/backends/page_backends.h"
#include "desktop/src/main/app.h"
#include "desktop/src/shell/gtk/gtk_shell.h"
#include "json/json.h"
#include "desktop/tests/shell_window/click_menu.h"

namespace {

using namespace qvl;
using shell::gtk::testing::click_menu;
using namespace qvl::desktop;

void reply(int64_t id, bool ok, const std::string& text) {
  std::string one_line = text;
  for (char& c : one_line)
    if (c == '\n') c = ' ';
  std::printf("reply %lld %s %s\n", static_cast<long long>(id), ok ? "ok" : "err", one_line.c_str());
  std::fflush(stdout);
}

std::string text_member(const json::Value& v, const char* name) {
  const json::Value* m = v.find(name);
  return m && m->is_string() ? std::string(m->as_string()) : std::string();
}

struct Driver {
  shell::gtk::GtkShell& shell;
  App& app;

  void command(const std::string& line) {
    auto parsed = json::parse(line);
    if (!parsed.ok() || !parsed->is_object()) return reply(-1, false, "not a JSON object: " + line);
    const json::Value& cmd = *parsed;
    const json::Value* idv = cmd.find("id");
    const int64_t id = idv && idv->is_number() ? idv->as_i64().value_or(-1) : -1;
    const std::string op = text_member(cmd, "op");
    shell::Window* w = shell.window("main");
    if (op == "state") {
      json::Value out = json::Value::object();
      auto core = app.core();
      const auto pid = core ? core->supervisor().run_state().pid : std::nullopt;
      out.add("node_pid", pid ? json::Value(static_cast<int64_t>(*pid)) : json::Value());
      out.add("url", json::Value(w ? w->url() : std::string()));
      out.add("visible", json::Value(w && w->visible()));
      return reply(id, true, json::write(out));
    }
    if (op == "menu") return reply(id, click_menu(shell, text_member(cmd, "label")), "null");
    if (op == "dialog") {
      const json::Value* accept = cmd.find("accept");
      json::Value titles = json::Value::array();
      for (GtkWidget* d : shell.open_dialogs()) {
        const char* title = gtk_window_get_title(GTK_WINDOW(d));
        titles.push(json::Value(title ? title : ""));
        if (accept && accept->is_bool() && accept->as_bool()) gtk_window_activate_default(GTK_WINDOW(d));
      }
      return reply(id, true, json::write(titles));
    }
    if (op == "quit") return reply(id, click_menu(shell, "Quit Quorveler (stops the node)"), "null");
    if (!w) return reply(id, false, "no window");
    if (op == "eval") {
      return w->evaluate(text_member(cmd, "js"), [id](Result<std::string> r) {
        reply(id, r.ok(), r.ok() ? *r : r.error().message());
      });
    }
    if (op == "shot") {
      const std::string path = text_member(cmd, "path");
      return w->snapshot_png([id, path](Result<Bytes> png) {
        if (!png.ok()) return reply(id, false, png.error().message());
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
        reply(id, true, std::to_string(png->size()));
      });
    }
    if (op == "close") {
      gtk_window_close(GTK_WINDOW(shell.window_widget("main")));
      return reply(id, true, "null");
    }
    reply(id, false, "unknown op " + op);
  }
};

gboolean on_stdin(GIOChannel* channel, GIOCondition condition, gpointer data) {
  auto* driver = static_cast<Driver*>(data);
  if (condition & G_IO_IN) {
    gchar* line = nullptr;
    gsize length = 0;
    const GIOStatus st = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
    if (st == G_IO_STATUS_NORMAL && line) {
      std::string text(line, length);
      g_free(line);
      while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
      if (!text.empty()) driver->command(text);
      return G_SOURCE_CONTINUE;
    }
    g_free(line);
    if (st == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
  }
  // The script outside has gone: the app quits as the menu's Quit does.
  driver->shell.request_exit(0);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  AppOptions options;
  options.args.assign(argv + 1, argv + argc);
  options.cwd = "/";
  options.backends = page_backends(builtin_update_source());

  SystemPlatform platform;
  shell::gtk::GtkShell shell;
  App app(shell, platform, std::move(options));
  Driver driver{shell, app};
  // Runs once the set-up step has made the window (a failed set-up may
  // leave none: "ready" then says so).
  shell.post([&] {
    std::printf("ready %s\n", shell.window("main") ? "window" : "no-window");
    std::fflush(stdout);
    GIOChannel* in = g_io_channel_unix_new(0);
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &driver);
    g_io_channel_unref(in);
  });
  const int code = app.run();
  std::printf("exit %d\n", code);
  std::fflush(stdout);
  ::_exit(code);
}
