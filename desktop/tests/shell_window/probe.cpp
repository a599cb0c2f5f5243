// The app in miniature, for the window tests: opens the window on the web
// data folder given, whose page reads the local storage key "value", writes
// the value given and reports what was there; the probe prints it and asks
// for the exit at once, so that a write the web view had not yet kept on
// disk would be lost.
//
// Usage: desktop_shell_probe <web data folder> <value>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "desktop/src/shell/gtk/gtk_shell.h"

int main(int argc, char** argv) {
  using namespace qvl::shell;
  if (argc != 3) {
    std::fprintf(stderr, "usage: desktop_shell_probe <web data folder> <value>\n");
    return 2;
  }
  const std::string value = argv[2];
  gtk::GtkShell shell;
  shell.set_scheme_handler([&](const SchemeRequest& r) {
    if (r.path == "/storage.js") {
      return SchemeResponse{200, "text/javascript", {}, R"(
const before = localStorage.getItem('value');
localStorage.setItem('value', window.__value);
window.__quorvelerInvoke('stored', { before: before === null ? '(none)' : before });
)"};
    }
    return SchemeResponse{200,
                          "text/html",
                          {{"Content-Security-Policy", "script-src 'self'"}},
                          "<script src=\"/storage.js\"></script>"};
  });
  shell.set_bridge_handler([&](BridgeCall call, BridgeReply reply) {
    reply.resolve("null");
    if (call.command != "stored") return;
    const std::string& args = call.args;
    const std::string key = "\"before\":\"";
    const size_t at = args.find(key) + key.size();
    std::printf("stored before: %s\n", args.substr(at, args.find('"', at) - at).c_str());
    std::fflush(stdout);
    shell.request_exit(0);
  });
  return shell.run([&]() -> qvl::Status {
    WindowSpec shape;
    shape.label = "main";
    shape.url = app_url("/index.html");
    shape.data_dir = argv[1];
    // The value as a script string: the tests give plain words.
    shape.init_script = "window.__value = '" + value + "';";
    auto w = shell.create_window(shape);
    if (!w.ok()) return w.error();
    // A page that never reports ends the probe rather than the test run.
    g_timeout_add_seconds(
        30,
        [](gpointer s) -> gboolean {
          std::fprintf(stderr, "desktop_shell_probe: the page did not report in time\n");
          static_cast<gtk::GtkShell*>(s)->request_exit(3);
          return G_SOURCE_REMOVE;
        },
        &shell);
    return {};
  });
}
