// desktop_app_driver: quorveler-desktop as its main() runs it (the App on
// the GTK shell, the environment's data directory, profile and node
// program), with a user's script played on its window: page scripts
// evaluated in the window, its close button, the menu-bar menu's items, a
// screenshot. Each step prints one line "name: value" on standard output;
// the window tests read them.
//
// Usage: desktop_app_driver SCENARIO [SCREENSHOT.png]
//        desktop_app_driver pages SHOTS PAGE...
//   first   the wallet page from the app's scheme; the content policy (an
//           injected inline script, a fetch outside loopback); desktop_status
//           through the bridge; how numbers are formatted; a wallet created; the overlay's status bar
//           following the node's height, the wallet on the app's node; a
//           screenshot; a setting toggled in the overlay's menu and the Earn
//           screen (screenshots settings-window.png and earn-window.png
//           beside SCREENSHOT.png); the window closed (the app and the node
//           run on), opened from the menu; Quit
//           (run where a status-notifier host shows the menu-bar icon)
//   notray  on a desktop without a menu-bar icon: desktop_status and the
//           overlay's settings menu say why the background option is off
//           (a screenshot of the menu); closing the window quits the app
//   nopeer  on a network whose seeds answer nothing: the overlay's bar and
//           its panel, and the menu's status item, once they say "No peer
//           reachable"; a screenshot; Quit
//   second  the wallet page finds the wallet of the first run; Quit
//   idle    the wallet page, then nothing until SIGTERM (for measurements)
//   pages SHOTS PAGE...
//           each page loaded in turn in the window, as a user who follows
//           the site's links sees it: for each one line "page NAME" with
//           what a script at the start of every document recorded (policy
//           violations, console errors, uncaught errors and rejections, the
//           resources its timing lists) and its same-origin links, and a
//           line "requests NAME" with every request the web view made for
//           it and its answer; then "links" with each link that names no
//           served page or no element of it. A screenshot of each page as
//           SHOTS/desktop-page-NAME.png ("-": none). The web process writes
//           its console to the standard output ("CONSOLE ..." lines).
// The last lines are the exit code and whether the node process is gone.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include <webkit2/webkit2.h>

#include "desktop/src/backends/page_backends.h"
#include "desktop/src/main/app.h"
#include "desktop/src/shell/gtk/gtk_shell.h"
#include "desktop/tests/shell_window/click_menu.h"
#include "util/file.h"

namespace {

using namespace qvl;
using shell::gtk::testing::click_menu;
using namespace qvl::desktop;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const Clock::time_point kStarted = Clock::now();

void say(const std::string& name, const std::string& value) {
  std::printf("%s: %s\n", name.c_str(), value.c_str());
  std::fflush(stdout);
}

long ms_since_start() {
  return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - kStarted).count());
}

// Runs `f` once on the main loop after `ms` milliseconds.
void later(int ms, std::function<void()> f) {
  g_timeout_add(ms, [](gpointer p) -> gboolean {
    std::unique_ptr<std::function<void()>> once(static_cast<std::function<void()>*>(p));
    (*once)();
    return G_SOURCE_REMOVE;
  }, new std::function<void()>(std::move(f)));
}

// Steps run one after another on the main loop; each calls `next` when done.
class Script {
 public:
  using Step = std::function<void(std::function<void()> next)>;
  explicit Script(shell::gtk::GtkShell& shell) : shell_(shell) {}

  void then(Step step) { steps_.push_back(std::move(step)); }
  // A page script's JSON answer, printed as `name` and given to `read`.
  void eval(const std::string& name, const std::string& body,
            std::function<void(const std::string&)> read = {}) {
    then([this, name, body, read](std::function<void()> next) {
      window()->evaluate(body, [name, next, read](Result<std::string> r) {
        say(name, r.ok() ? *r : "failed: " + r.error().message());
        if (r.ok() && read) read(*r);
        next();
      });
    });
  }
  // Evaluates `condition` every 20 ms until it is true; prints `name` with
  // the milliseconds since the program started, or "timed out".
  void wait(const std::string& name, const std::string& condition, int seconds = 60) {
    poll(name, seconds, [this, condition](std::function<void(bool)> answer) {
      shell::Window* w = window();
      if (!w) return answer(false);
      w->evaluate("return !!(" + condition + ");", [answer](Result<std::string> r) { answer(r.ok() && *r == "true"); });
    });
  }
  // The same for a condition in this program.
  void until(const std::string& name, std::function<bool()> done, int seconds = 20) {
    poll(name, seconds, [done](std::function<void(bool)> answer) { answer(done()); });
  }
  void pause(int ms) {
    then([ms](std::function<void()> next) { later(ms, std::move(next)); });
  }
  void run_now(std::function<void()> f) {
    then([f = std::move(f)](std::function<void()> next) {
      f();
      next();
    });
  }
  // The window as drawn, saved to `path` (nothing when empty); prints its size.
  // A busy web process can answer a snapshot with no image; it is asked
  // again, up to five times a quarter of a second apart.
  void snapshot(const std::string& path, const std::string& name) {
    if (path.empty()) return;
    then([this, path, name](std::function<void()> next) { take_snapshot(path, name, 5, std::move(next)); });
  }
  void start() { next(); }

 private:
  void take_snapshot(const std::string& path, const std::string& name, int tries, std::function<void()> next) {
    window()->snapshot_png([this, path, name, tries, next](Result<Bytes> png) {
      if (!png.ok() && tries > 1) {
        return later(250, [this, path, name, tries, next] { take_snapshot(path, name, tries - 1, next); });
      }
      if (png.ok()) std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()), png->size());
      say(name, png.ok() ? std::to_string(png->size()) : png.error().message());
      next();
    });
  }
  using Check = std::function<void(std::function<void(bool)> answer)>;
  void poll(const std::string& name, int seconds, Check check) {
    then([this, name, seconds, check](std::function<void()> next) {
      const auto deadline = Clock::now() + std::chrono::seconds(seconds);
      // Owned by the script, so that nothing is left behind at the exit.
      polls_.push_back(std::make_unique<std::function<void()>>());
      std::function<void()>* again = polls_.back().get();
      *again = [name, check, deadline, next, again] {
        check([=](bool done) {
          if (done || Clock::now() > deadline) {
            say(name, done ? std::to_string(ms_since_start()) : "timed out");
            return next();
          }
          g_timeout_add(20, [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          }, again);
        });
      };
      (*again)();
    });
  }
  shell::Window* window() { return shell_.window("main"); }
  void next() {
    if (steps_.empty()) return;
    Step step = std::move(steps_.front());
    steps_.pop_front();
    step([this] { shell_.post([this] { next(); }); });
  }

  shell::gtk::GtkShell& shell_;
  std::deque<Step> steps_;
  std::vector<std::unique_ptr<std::function<void()>>> polls_;
};

// "name=CPU ms/RSS KiB" of this process and of each process it started
// (the web view's, the node), read from /proc.
std::string processes() {
  std::string out;
  const long tick = sysconf(_SC_CLK_TCK);
  const long page_kib = sysconf(_SC_PAGESIZE) / 1024;
  const pid_t self = getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read, which then fails
    // (ESRCH): it is skipped. (A stream's buffer iterator would throw.)
    const auto read = files::read_file<std::string>((entry.path() / "stat").string(), 4096);
    if (!read.ok()) continue;
    const std::string& stat = *read;
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const std::string comm = stat.substr(stat.find('(') + 1, close - stat.find('(') - 1);
    std::istringstream rest(stat.substr(close + 2));
    std::string field;
    std::vector<std::string> f;
    while (rest >> field) f.push_back(field);
    // Fields from the state on: state(0) ppid(1) ... utime(11) stime(12) ... rss(21).
    if (f.size() < 22) continue;
    const pid_t pid = std::stoi(name);
    if (pid != self && std::stoi(f[1]) != self) continue;
    const long cpu_ms = (std::stol(f[11]) + std::stol(f[12])) * 1000 / tick;
    out += fmt::format("{}{}={}ms/{}KiB", out.empty() ? "" : " ", pid == self ? "app" : comm, cpu_ms,
                       std::stol(f[21]) * page_kib);
  }
  return out;
}

// `name` in the folder of `path`.
std::string beside(const std::string& path, const std::string& name) {
  return (std::filesystem::path(path).parent_path() / name).string();
}

// The menu-bar menu's first item: the status line.
std::string status_item(shell::gtk::GtkShell& shell) {
  GtkWidget* menu = shell.tray_menu();
  if (!menu) return "(no menu)";
  GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
  std::string label = items && GTK_IS_MENU_ITEM(items->data) ? gtk_menu_item_get_label(GTK_MENU_ITEM(items->data))
                                                               : "(no item)";
  g_list_free(items);
  return label;
}

bool node_alive(pid_t pid) {
  std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
  std::string name;
  std::getline(comm, name);
  return name == "quorveler-node";
}

constexpr const char* kPageReady = "document.readyState === 'complete' && location.pathname === '/wallet.html'";
// The overlay's status bar: the height in its node text (0 when none), and
// what it shows.
constexpr const char* kBarHeight =
    "Number(((/height ([\\d,]+)/.exec(document.getElementById('qvd-node')?.textContent || '') || [])[1] || '0')"
    ".replace(/,/g, ''))";
constexpr const char* kBar =
    "{ node: document.getElementById('qvd-node').textContent, dot: document.getElementById('qvd-dot').className, "
    "net: document.getElementById('qvd-net').textContent }";
constexpr const char* kWalletReady =
    "['setup', 'locked', 'dash'].some((id) => !document.getElementById(id).classList.contains('hidden'))";

// Run at the start of every document of the pages scenario, before the
// page's own scripts: what the page does wrong, kept for the collection
// below. Errors in the capturing phase include elements that failed to load.
constexpr const char* kRecorder = R"((() => {
  const rec = { violations: [], errors: [] };
  Object.defineProperty(window, '__qvlRecorded', { value: rec });
  addEventListener('securitypolicyviolation', (e) =>
    rec.violations.push(`${e.effectiveDirective} ${e.blockedURI} (${e.sourceFile}:${e.lineNumber})`));
  addEventListener('error', (e) => {
    const t = e.target;
    rec.errors.push(t && t !== window ? `${t.tagName} failed to load: ${t.src || t.href}`
                                      : `uncaught: ${e.message} (${e.filename}:${e.lineno})`);
  }, true);
  addEventListener('unhandledrejection', (e) => rec.errors.push(`unhandled rejection: ${e.reason}`));
  const error = console.error;
  console.error = function (...args) {
    rec.errors.push('console.error: ' + args.map(String).join(' '));
    return error.apply(this, args);
  };
})();)";

// What the recorder holds, the resources the page's timing lists and its
// links on the page's own origin.
constexpr const char* kCollect = R"(
const rec = window.__qvlRecorded || { violations: ['the recorder did not run'], errors: [] };
const resources = performance.getEntriesByType('navigation').concat(performance.getEntriesByType('resource'))
  .map((e) => e.name);
const links = [...new Set([...document.querySelectorAll('a[href]')].map((a) => a.href)
  .filter((h) => { const u = new URL(h); return u.protocol === location.protocol && u.host === location.host; }))];
return { violations: rec.violations, errors: rec.errors, resources, links };)";

// Each link (a JSON array) fetched through the app's scheme: the ones that
// are not served, or whose fragment names no element of the page.
constexpr const char* kCheckLinks = R"(
const pages = new Map();
const bad = [];
for (const href of LINKS) {
  const u = new URL(href);
  if (!pages.has(u.pathname)) {
    const r = await fetch(u.pathname);
    pages.set(u.pathname, r.status === 200 ? new DOMParser().parseFromString(await r.text(), 'text/html') : r.status);
  }
  const doc = pages.get(u.pathname);
  if (typeof doc === 'number') bad.push(`${href}: ${doc}`);
  else if (u.hash && !doc.getElementById(decodeURIComponent(u.hash.slice(1)))) bad.push(`${href}: no such anchor`);
}
return { checked: LINKS.length, targets: pages.size, bad };)";

// Every request the web view makes, by the page shown when it started, as
// "STATUS URI" (or "failed URI: why", "cancelled URI") once it ends; how
// many are unanswered, and since when that count is what it is.
struct Requests {
  // One request; the signal handlers' data, kept here until the exit.
  struct Seen {
    Requests* requests;
    std::string page;
    bool failed = false;
  };
  std::string page;
  std::map<std::string, std::vector<std::string>> by_page;
  std::deque<Seen> seen;
  int pending = 0;
  Clock::time_point changed = Clock::now();

  void count(int delta) {
    pending += delta;
    changed = Clock::now();
  }
  // No request unanswered for 300 ms.
  bool quiet() const { return pending == 0 && Clock::now() - changed > 300ms; }
};

// A resource's "failed" comes before its "finished", which every load ends with.
void on_resource(WebKitWebView*, WebKitWebResource* resource, WebKitURIRequest*, gpointer data) {
  using Seen = Requests::Seen;
  auto* requests = static_cast<Requests*>(data);
  requests->count(+1);
  Seen* seen = &requests->seen.emplace_back(Seen{requests, requests->page});
  g_signal_connect(resource, "failed", G_CALLBACK(+[](WebKitWebResource* r, GError* e, gpointer d) {
    auto* s = static_cast<Seen*>(d);
    s->failed = true;
    // A load the web view gave up because its page went away (the next
    // page of the script) is no answer of the app or the node.
    const bool cancelled = g_error_matches(e, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED);
    s->requests->by_page[s->page].push_back(cancelled ? fmt::format("cancelled {}", webkit_web_resource_get_uri(r))
                                                      : fmt::format("failed {}: {}", webkit_web_resource_get_uri(r),
                                                                    e->message));
  }), seen);
  g_signal_connect(resource, "finished", G_CALLBACK(+[](WebKitWebResource* r, gpointer d) {
    auto* s = static_cast<Seen*>(d);
    s->requests->count(-1);
    if (s->failed) return;
    WebKitURIResponse* response = webkit_web_resource_get_response(r);
    s->requests->by_page[s->page].push_back(
        fmt::format("{} {}", response ? webkit_uri_response_get_status_code(response) : 0,
                    webkit_web_resource_get_uri(r)));
  }), seen);
}

std::string json_strings(const std::vector<std::string>& items) {
  json::Value a = json::Value::array();
  for (const std::string& i : items) a.push(json::Value(i));
  return json::write(a);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: desktop_app_driver first|notray|nopeer|second|idle [SCREENSHOT.png] | pages SHOTS PAGE...\n");
    return 2;
  }
  const std::string scenario = argv[1];
  const std::string screenshot = argc > 2 ? argv[2] : "";
  signal(SIGPIPE, SIG_IGN);

  // The pages scenario's record, made before the window and gone after it.
  Requests requests;
  SystemPlatform platform;
  shell::gtk::GtkShell shell;
  App app(shell, platform, AppOptions{{}, "/", page_backends(builtin_update_source())});
  Script s(shell);
  pid_t node = 0;
  std::set<std::string> links;

  s.run_now([] { say("set_up_ms", std::to_string(ms_since_start())); });
  if (scenario == "pages") {
    // Watched from the first page on (the window has just been made): its
    // requests count as those of the page "start".
    s.run_now([&] {
      auto* view = WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(shell.window_widget("main"))));
      WebKitUserScript* script = webkit_user_script_new(kRecorder, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
      webkit_user_content_manager_add_script(webkit_web_view_get_user_content_manager(view), script);
      webkit_user_script_unref(script);
      webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(view), TRUE);
      requests.page = "start";
      g_signal_connect(view, "resource-load-started", G_CALLBACK(&on_resource), &requests);
    });
  }
  s.wait("page_loaded_ms", kPageReady);
  s.wait("wallet_ready_ms", kWalletReady);
  s.run_now([&] {
    say("processes", processes());
    if (shell::Window* w = shell.window("main")) say("url", w->url());
    const char* icon = gtk_window_get_icon_name(GTK_WINDOW(shell.window_widget("main")));
    say("window_icon", icon ? icon : "(none)");
  });
  if (scenario == "first") {
    s.eval("policy", R"(
const script = document.createElement('script');
script.textContent = 'window.__injectedRan = true;';
document.head.append(script);
let outside;
try { await fetch('http://192.0.2.1/'); outside = 'reached'; } catch (e) { outside = 'refused'; }
return { injected: window.__injectedRan === true, outside, secure: isSecureContext };)");
    s.wait("node_running_ms",
           "(window.__quorvelerInvoke('desktop_status').then((d) => { window.__lastStatus = d; }), "
           "window.__lastStatus && window.__lastStatus.status.phase === 'running')", 30);
    s.eval("desktop_status", "return await window.__quorvelerInvoke('desktop_status', {});");
    // How the pages' numbers read (the wallet's balance, the bar's height).
    s.eval("number_format", "return [(1000).toLocaleString(), (1234567n).toLocaleString(), navigator.language];");
    s.eval("create", R"(
document.getElementById('pw1').value = 'correct horse battery staple';
document.getElementById('pw2').value = 'correct horse battery staple';
document.getElementById('create').click();
return true;)");
    s.wait("created_ms", "!document.getElementById('dash').classList.contains('hidden') && "
                         "document.getElementById('addr').textContent.length > 10");
    s.eval("stored", "return JSON.parse(localStorage.getItem('quorvel.wallet.v1')).address;");
    // The overlay's bar follows the node (it asks every 2 s): a height, then a
    // higher one.
    s.wait("bar_height_ms", std::string(kBarHeight) + " > 0");
    s.eval("bar_first", std::string("window.__firstHeight = ") + kBarHeight + "; return " + kBar + ";");
    s.wait("bar_rises_ms", std::string(kBarHeight) + " > window.__firstHeight");
    s.eval("bar_second", std::string("return ") + kBar + ";");
    s.wait("wallet_on_node_ms", "/ · block [1-9]/.test(document.getElementById('conn').textContent)");
    s.eval("wallet_node", R"(
return { desktop: window.__QUORVELER_DESKTOP__.api, stored: localStorage.getItem('quorvel.api'),
         field: document.getElementById('api').value, conn: document.getElementById('conn').textContent };)");
    // The backup sheet that a new wallet opens is part of what the user sees.
    s.pause(300);
    s.snapshot(screenshot, "screenshot");
    // The settings menu: "Prevent sleep while validating" turned on.
    s.eval("menu", R"(
document.getElementById('qvd-menu-btn').click();
const boxes = [...document.querySelectorAll('#qvd-menu input')].map((i) => i.dataset.key + '=' + i.checked);
document.querySelector('#qvd-menu [data-key="prevent_sleep"]').click();
return boxes;)");
    s.wait("setting_saved_ms", "(window.__quorvelerInvoke('desktop_status').then((d) => { window.__sleep = "
                               "d.settings.prevent_sleep; }), window.__sleep === true)", 30);
    if (!screenshot.empty()) s.snapshot(beside(screenshot, "settings-window.png"), "settings_screenshot");
    s.eval("menu_closed", R"(
document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
return !document.getElementById('qvd-menu').classList.contains('open');)");
    // Earn: its screen opens from the bar; Become waits for the acknowledgement.
    s.eval("earn", R"(
document.getElementById('qvd-earn-btn').click();
const before = document.getElementById('qvd-become').disabled;
document.getElementById('qvd-ack').click();
const b = document.getElementById('qvd-become');
return { open: document.getElementById('qvd-earn').classList.contains('open'),
         heading: document.querySelector('#qvd-earn-body h3').textContent,
         disabled_before_ack: before, enabled_after_ack: !b.disabled, label: b.textContent };)");
    s.pause(200);
    if (!screenshot.empty()) s.snapshot(beside(screenshot, "earn-window.png"), "earn_screenshot");
    s.eval("earn_closed", R"(
document.getElementById('qvd-earn-close').click();
return !document.getElementById('qvd-earn').classList.contains('open');)");
    s.run_now([&] {
      node = static_cast<pid_t>(app.core()->supervisor().run_state().pid.value_or(0));
      gtk_window_close(GTK_WINDOW(shell.window_widget("main")));
    });
    s.pause(500);
    s.run_now([&] {
      say("after_close", fmt::format("window {}, node {}", shell.window("main") && shell.window("main")->visible()
                                                                ? "visible" : "hidden",
                                     node_alive(node) ? "running" : "gone"));
      say("menu_open", click_menu(shell, "Open Quorveler") ? "clicked" : "missing");
    });
    s.pause(200);
    s.run_now([&] {
      say("after_open", shell.window("main")->visible() ? "visible" : "hidden");
      say("menu_quit", click_menu(shell, "Quit Quorveler (stops the node)") ? "clicked" : "missing");
    });
  } else if (scenario == "notray") {
    s.wait("status_ms",
           "(window.__quorvelerInvoke('desktop_status').then((d) => { window.__lastStatus = d; }), "
           "window.__lastStatus && window.__lastStatus.status.phase === 'running')", 30);
    s.eval("background_unavailable", "return window.__lastStatus.background_unavailable;");
    s.eval("menu", R"(
document.getElementById('qvd-menu-btn').click();
const box = document.querySelector('#qvd-menu [data-key="keep_running_bg"]');
return { checked: box.checked, disabled: box.disabled,
         why: (document.getElementById('qvd-bg-off') || {}).textContent || null };)");
    s.pause(200);
    if (!screenshot.empty()) s.snapshot(screenshot, "screenshot");
    s.run_now([&] {
      node = static_cast<pid_t>(app.core()->supervisor().run_state().pid.value_or(0));
      say("closing", node_alive(node) ? "node running" : "no node");
      gtk_window_close(GTK_WINDOW(shell.window_widget("main")));
    });
  } else if (scenario == "nopeer") {
    // The app's own reading of a node without a peer takes 30 s; a node
    // that says so itself is seen at the next poll.
    s.wait("no_peer_ms", "(document.getElementById('qvd-node')?.textContent || '').startsWith('No peer reachable')", 90);
    s.eval("bar", "const p = document.getElementById('qvd-problem'); return Object.assign(" + std::string(kBar) +
                      ", { problem: p.innerText, open: p.classList.contains('open') });");
    // The wallet page under the bar: its line about the node (the page asks the node every 4 s), and the
    // words it uses in the app's window.
    s.wait("wallet_no_peer_ms", "/no peer reachable$/.test(document.getElementById('conn')?.textContent || '')", 30);
    s.eval("wallet_words", "return { conn: document.getElementById('conn').textContent, body: document.body.innerText };");
    s.pause(300);
    s.snapshot(screenshot, "screenshot");
    s.run_now([&] {
      say("status_item", status_item(shell));
      node = static_cast<pid_t>(app.core()->supervisor().run_state().pid.value_or(0));
      say("menu_quit", click_menu(shell, "Quit Quorveler (stops the node)") ? "clicked" : "missing");
    });
  } else if (scenario == "idle") {
    // Measured from outside (the app's processes at idle); ends on SIGTERM.
    s.run_now([] { say("idle", "waiting"); });
  } else if (scenario == "pages") {
    for (int i = 3; i < argc; ++i) {
      const std::string page = argv[i];
      // Left once nothing is asked, as a user reads a page before moving on.
      s.until("left for " + page, [&] { return requests.quiet(); });
      s.run_now([&, page] {
        requests.page = page;
        shell.window("main")->load(shell::app_url("/" + page));
      });
      // Loaded, the site script has drawn its footer (the wallet page has
      // none: its module has started), and no request has been in flight
      // for 300 ms: the page's first calls are answered.
      s.wait("loaded " + page, fmt::format("document.readyState === 'complete' && location.pathname === '/{}' && {}",
                                           page, page == "wallet.html" ? kWalletReady
                                                                       : "!!document.querySelector('footer.site-footer')"));
      s.until("quiet " + page, [&] { return requests.quiet(); });
      s.eval("page " + page, kCollect, [&](const std::string& answer) {
        if (auto v = json::parse(answer); v.ok() && v->find("links"))
          for (const json::Value& l : v->find("links")->as_array()) links.insert(std::string(l.as_string()));
      });
      if (!screenshot.empty() && screenshot != "-")
        s.snapshot(fmt::format("{}/desktop-page-{}.png", screenshot, page.substr(0, page.size() - 5)),
                   "screenshot " + page);
    }
    s.then([&](std::function<void()> next) {
      for (const auto& [page, seen] : requests.by_page) say("requests " + page, json_strings(seen));
      const std::string body = "const LINKS = " + json_strings({links.begin(), links.end()}) + ";" + kCheckLinks;
      shell.window("main")->evaluate(body, [next](Result<std::string> r) {
        say("links", r.ok() ? *r : "failed: " + r.error().message());
        next();
      });
    });
    s.run_now([&] {
      node = static_cast<pid_t>(app.core()->supervisor().run_state().pid.value_or(0));
      say("menu_quit", click_menu(shell, "Quit Quorveler (stops the node)") ? "clicked" : "missing");
    });
  } else if (scenario == "second") {
    s.eval("stored", "return JSON.parse(localStorage.getItem('quorvel.wallet.v1')).address;");
    s.eval("locked", "return !document.getElementById('locked').classList.contains('hidden');");
    s.run_now([&] {
      node = static_cast<pid_t>(app.core()->supervisor().run_state().pid.value_or(0));
      say("menu_quit", click_menu(shell, "Quit Quorveler (stops the node)") ? "clicked" : "missing");
    });
  }
  // The script starts once the set-up step has made the window; a set-up
  // that fails never gets there.
  shell.post([&] { s.start(); });
  const guint watchdog = g_timeout_add_seconds(
      scenario == "idle" ? 3600 : 120,
      [](gpointer sh) -> gboolean {
        say("watchdog", "the script did not finish in time");
        static_cast<shell::gtk::GtkShell*>(sh)->request_exit(3);
        return G_SOURCE_REMOVE;
      },
      &shell);
  const int code = app.run();
  (void)watchdog;
  say("exit", std::to_string(code));
  if (node) say("node_after_exit", node_alive(node) ? "running" : "gone");
  return code;
}
