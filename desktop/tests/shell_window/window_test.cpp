// The GTK shell in a real window under a virtual X server: the app's scheme
// gives a secure context whose content policy holds, the bridge tells top
// frame from sub-frame and the calling origin, the navigation hook decides,
// local storage outlives the app, a close request is the app's to decide,
// the menu's marks follow the app, the dialog answers a background thread.
// Pages come from a test handler; a loopback HTTP stub stands in for the
// node's API and for pages of another origin.
#include "desktop/src/shell/gtk/gtk_shell.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <thread>

#include "support/temp_dir.h"
#include "tools/http_stub.h"

// POSIX leaves it to the program to declare this. run_probe() passes it on, so the probe inherits
// the display and the settings made in SetUpTestSuite().
extern char** environ;

namespace qvl::shell::gtk {
namespace {

namespace fs = std::filesystem;
using testkit::read_text;
using testkit::TempDir;

// The content policy the app's pages carry, with frames allowed where a
// test needs them.
constexpr const char* kPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
    "connect-src 'self' http://127.0.0.1:* http://localhost:*; frame-src 'self' http://127.0.0.1:*; "
    "object-src 'none'; base-uri 'none'; form-action 'none'";
// The page's scripts read this variable back. An empty value would mean that the script did not
// run in that frame, or ran too late.
constexpr const char* kInitScript = "window.__initSeen = 'set before the page ran';";

// With `policy` false the response has no headers at all, which gives the first test its control
// page.
SchemeResponse page(std::string type, std::string body, bool policy = true) {
  SchemeResponse r{200, std::move(type), {}, std::move(body)};
  if (policy) r.headers.push_back({"Content-Security-Policy", kPolicy});
  return r;
}

// A shell with a test page table, the init script, a watchdog that ends a
// test that hangs, and the web data in a folder of its own.
class WindowTest : public ::testing::Test {
 protected:
  // Runs once before the first test object is built, so the variable is set before any GtkShell
  // exists.
  static void SetUpTestSuite() {
    // The accessibility bridge wants a session bus, which CI has none of.
    ::setenv("NO_AT_BRIDGE", "1", 1);
  }

  void SetUp() override {
    // The table is looked up at the time of the request, so a test can fill pages_ after this has
    // run. A path it does not list gets the shell's own not-found answer.
    shell_.set_scheme_handler([this](const SchemeRequest& r) {
      requests_.push_back(r.path);
      auto it = pages_.find(r.path);
      return it == pages_.end() ? Shell::not_found() : it->second;
    });
  }

  WindowSpec shape(const std::string& path) {
    WindowSpec s;
    s.label = "main";
    s.url = app_url(path);
    s.title = "Quorveler";
    s.init_script = kInitScript;
    s.data_dir = data_.path("webview");
    return s;
  }

  // Runs the app; `setup` creates what the test needs. Returns run()'s code.
  int run(std::function<Status()> setup, int seconds = 30) {
    // The timer fires from the same loop that run() turns, so a page that never reports cannot
    // hang the test. The code 99 also fails the callers' comparison with 0.
    const guint watchdog = g_timeout_add_seconds(
        seconds,
        [](gpointer self) -> gboolean {
          ADD_FAILURE() << "the window test did not finish in time";
          static_cast<WindowTest*>(self)->shell_.request_exit(99);
          return G_SOURCE_REMOVE;
        },
        this);
    const int code = shell_.run(std::move(setup));
    // The timer holds a bare pointer to this test, so it must be gone before the test object is.
    g_source_remove(watchdog);
    return code;
  }

  // Drops the window's pointer. The tests reach the window again through its label, "main".
  Status open_window(WindowSpec s) {
    auto w = shell_.create_window(std::move(s));
    return w.ok() ? Status{} : Status(w.error());
  }

  GtkShell shell_;
  TempDir data_;
  std::map<std::string, SchemeResponse> pages_;
  std::vector<std::string> requests_;
};

// A value of a flat JSON object the page reported, as text ("" if absent).
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const size_t at = json.find(key);
  if (at == std::string::npos) return "";
  size_t end = at + key.size();
  // A string is given without its quotes and ends at the next quote, with no escapes decoded, so
  // this suits values that hold no quote themselves.
  if (json[end] == '"') {
    const size_t close = json.find('"', end + 1);
    return json.substr(end + 1, close - end - 1);
  }
  // Other values run to the first comma or closing bracket at depth 0. For [1,2] the opening
  // bracket raises the depth to 1, the comma inside is passed over, the closing bracket brings it
  // back to 0, and the next comma ends the value.
  int depth = 0;
  size_t i = end;
  for (; i < json.size(); ++i) {
    const char c = json[i];
    if (c == '[' || c == '{') ++depth;
    if (c == ']' || c == '}') {
      if (depth == 0) break;
      --depth;
    }
    if (c == ',' && depth == 0) break;
  }
  return json.substr(end, i - end);
}

// The width and height in a PNG's header.
std::pair<uint32_t, uint32_t> png_size(const Bytes& png) {
  // A PNG starts with 8 bytes of signature, then 4 of length and 4 of chunk type, which puts the
  // width at 16 and the height at 20, high byte first. The bytes 00 00 04 60 give 4 x 256 + 96 =
  // 1120. The casts keep a high byte of 128 or more from being shifted into the sign of an int.
  auto be32 = [&](size_t at) {
    return (uint32_t{png[at]} << 24) | (uint32_t{png[at + 1]} << 16) | (uint32_t{png[at + 2]} << 8) |
           png[at + 3];
  };
  return {be32(16), be32(20)};
}

TEST_F(WindowTest, PagesAreASecureContextUnderTheirContentPolicy) {
  testkit::StubNode api({{"/data", {200, "loopback answered", "text/plain"}}});
  // Both pages carry this same script in their head, so the policy header is what can make the
  // difference between them.
  const std::string inline_script = "<script>window.inlineRan = true;</script>";
  const std::string head =
      "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title>" + inline_script;
  pages_["/index.html"] = page("text/html", head + R"(<script type="module" src="/probe.js"></script></head>
<body style="margin:0;background:#10131b;color:#e8ecf4;font:22px sans-serif">
<div style="padding:48px"><h1 style="color:#22e5c7">Quorveler</h1><p id="status">probing…</p></div></body></html>)");
  pages_["/probe.js"] = page("text/javascript", "const LOOPBACK = '" + api.base() + R"(';
const r = {};
const violations = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective + ' ' + e.blockedURI));
r.secure = isSecureContext;
r.subtle = !!(window.crypto && crypto.subtle);
const digest = new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode('abc')));
r.digest = Array.from(digest.slice(0, 4), (b) => b.toString(16).padStart(2, '0')).join('');
r.origin = location.origin;
r.inline = window.inlineRan === true;
const injected = document.createElement('script');
injected.textContent = 'window.injectedRan = true;';
document.head.append(injected);
r.injected = window.injectedRan === true;
r.init = window.__initSeen || '';
try { await fetch('http://192.0.2.1/'); r.outside = 'reached'; } catch (e) { r.outside = 'refused'; }
try { r.loopback = await (await fetch(LOOPBACK + '/data')).text(); } catch (e) { r.loopback = 'failed ' + e; }
try { r.own = (await (await fetch('/data.json')).json()).own; } catch (e) { r.own = 'failed ' + e; }
try { localStorage.setItem('probe', 'x'); r.storage = localStorage.getItem('probe'); } catch (e) { r.storage = 'failed ' + e; }
await new Promise((done) => setTimeout(done, 100));
r.violations = violations;
document.getElementById('status').textContent =
  'secure context: ' + r.secure + ' · crypto.subtle: ' + r.subtle + ' · inline script ran: ' + r.inline;
await window.__quorvelerInvoke('report', r);
)");
  pages_["/data.json"] = page("application/json", R"({"own":"served by the app"})");
  // The control: if its inline script did not run either, the "false" of the first page would
  // prove nothing about the header.
  pages_["/nopolicy.html"] = page("text/html", head + R"(<script>
window.__quorvelerInvoke('control', { inline: window.inlineRan === true });
</script></head><body></body></html>)",
                                  false);

  std::string report, control;
  Bytes png;
  shell_.set_bridge_handler([&](BridgeCall call, BridgeReply reply) {
    reply.resolve("null");
    if (call.command == "report") {
      report = call.args;
      // The picture is taken asynchronously, so the next page is loaded from its callback and not
      // beside it. Were the snapshot to fail, the assertion would leave the callback, the control
      // page would not load and the watchdog would end the run.
      shell_.window("main")->snapshot_png([&](Result<Bytes> shot) {
        if (shot.ok()) png = std::move(*shot);
        ASSERT_TRUE(shot.ok()) << shot.error().message();
        shell_.window("main")->load(app_url("/nopolicy.html"));
      });
    }
    if (call.command == "control") {
      control = call.args;
      shell_.request_exit(0);
    }
  });
  ASSERT_EQ(run([&] { return open_window(shape("/index.html")); }), 0);

  EXPECT_EQ(member(report, "secure"), "true");
  EXPECT_EQ(member(report, "subtle"), "true");
  EXPECT_EQ(member(report, "digest"), "ba7816bf") << "SHA-256 of \"abc\" through crypto.subtle";
  EXPECT_EQ(member(report, "origin"), "quorveler://localhost");
  EXPECT_EQ(member(report, "inline"), "false") << "the policy header keeps the inline script out";
  EXPECT_EQ(member(report, "injected"), "false") << "and one that a script adds to the page";
  EXPECT_EQ(member(report, "init"), "set before the page ran") << "the init script runs first";
  EXPECT_EQ(member(report, "outside"), "refused");
  // A blocked fetch and a dead network look the same to the catch in the page, so the test looks
  // for the violated directive and the address together.
  EXPECT_NE(member(report, "violations").find("connect-src http://192.0.2.1/"), std::string::npos)
      << "refused by the policy, not by the network: " << report;
  EXPECT_EQ(member(report, "loopback"), "loopback answered");
  EXPECT_EQ(member(report, "own"), "served by the app");
  EXPECT_EQ(member(report, "storage"), "x");
  EXPECT_EQ(member(control, "inline"), "true") << "without the header the same inline script runs";

  // 24 bytes reach to the end of the height, the last field png_size() reads.
  ASSERT_GE(png.size(), 24u);
  // Byte 0 of the signature is not a letter, so the name is read from bytes 1 to 3.
  EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
  // shape() asks for no size, so these numbers are the ones a window gets by default.
  EXPECT_EQ(png_size(png), (std::pair<uint32_t, uint32_t>{1120, 840})) << "the window's inner size";
  std::ofstream(QVL_SHELL_SNAPSHOT, std::ios::binary)
      .write(reinterpret_cast<const char*>(png.data()), png.size());
}

TEST_F(WindowTest, TheBridgeTellsTopFrameFromSubFrameAndTheCallersOrigin) {
  const std::string whoami =
      "window.__quorvelerInvoke('whoami', { where: WHERE, init: window.__initSeen || '' })";
  // Swaps the five letters of WHERE for a quoted name, so call_as("app child") holds where: 'app
  // child'. The name tells the handler which page is calling.
  auto call_as = [&](const std::string& where) {
    std::string s = whoami;
    s.replace(s.find("WHERE"), 5, "'" + where + "'");
    return s;
  };
  // These pages carry no policy header, so their inline scripts run. The app's own child page
  // needs its script in a file, because page() puts it under the policy.
  testkit::StubNode other(
      {{"/child", {200, "<script>" + call_as("loopback child") + "</script>", "text/html"}},
       {"/top", {200, "<script>" + call_as("loopback top") + "</script>", "text/html"}}});
  pages_["/frames.html"] =
      page("text/html", R"(<!doctype html><html><head><script type="module" src="/frames.js"></script>
</head><body><iframe src="/child.html"></iframe><iframe src=")" +
                            other.base() + R"(/child"></iframe></body></html>)");
  pages_["/child.html"] = page("text/html", R"(<script src="/child.js"></script>)");
  pages_["/child.js"] = page("text/javascript", call_as("app child") + ";");
  // settle() turns a rejection into a plain value. Without it the refused call would throw and end
  // the module before the outcome is sent.
  pages_["/frames.js"] = page("text/javascript", call_as("app top") + R"(;
const outcome = {};
const settle = (p) => p.then((v) => ({ resolved: v }), (e) => ({ rejected: e }));
outcome.echo = await settle(window.__quorvelerInvoke('echo', { list: [1, 'two', { three: null }] }));
outcome.refuse = await settle(window.__quorvelerInvoke('refuse'));
outcome.drop = await settle(window.__quorvelerInvoke('drop'));
await window.__quorvelerInvoke('outcome', outcome);
)");

  struct Seen {
    bool top;
    std::string origin;
    std::string init;
  };
  std::map<std::string, Seen> seen;
  std::string outcome;
  bool navigated = false;
  // Quotes, a backslash, a letter outside ASCII and an angle bracket, to show that the text is
  // escaped on its way into the page and comes back whole.
  const std::string refusal = "unknown setting: \"ö\" \\ <b>";
  shell_.set_bridge_handler([&](BridgeCall call, BridgeReply reply) {
    EXPECT_EQ(call.window, "main");
    if (call.command == "whoami") {
      // Keyed by the name the page gave itself, while the frame and the origin come from the
      // shell. The test compares the two below.
      seen[member(call.args, "where")] = Seen{call.top_frame, call.origin, member(call.args, "init")};
      reply.resolve("null");
    } else if (call.command == "echo") {
      reply.resolve(call.args);
    } else if (call.command == "refuse") {
      reply.reject(refusal);
    } else if (call.command == "outcome") {
      outcome = call.args;
      reply.resolve("null");
    }
    // "drop": destroyed unanswered.
    if (seen.size() == 3 && !outcome.empty() && !navigated) {
      // The frames and the module report in no fixed order, so the window moves on once three
      // callers and the outcome are in. The flag keeps another call, arriving while the count is
      // still 3, from starting the load again.
      navigated = true;
      shell_.window("main")->load(other.base() + "/top");
    }
    // The fourth caller is the other origin's page in the top frame, the last one expected.
    if (seen.size() == 4) shell_.request_exit(0);
  });
  ASSERT_EQ(run([&] { return open_window(shape("/frames.html")); }), 0);

  // The four rows pair top frame and sub-frame with both origins, so a shell that worked out one
  // from the other would fail at least one row.
  const struct {
    std::string where;
    bool top;
    std::string origin;
  } table[] = {
      {"app top", true, "quorveler://localhost"},
      {"app child", false, "quorveler://localhost"},
      {"loopback child", false, other.base()},
      {"loopback top", true, other.base()},
  };
  for (const auto& row : table) {
    ASSERT_TRUE(seen.count(row.where)) << row.where;
    EXPECT_EQ(seen[row.where].top, row.top) << row.where;
    EXPECT_EQ(seen[row.where].origin, row.origin) << row.where;
  }
  EXPECT_EQ(seen["app top"].init, "set before the page ran");
  EXPECT_EQ(seen["app child"].init, "") << "the init script runs in the top frame only";
  // member() gives an object as raw JSON, so this compares the nested list, the string and the
  // null exactly as the page got them.
  EXPECT_EQ(member(outcome, "echo"), R"({"resolved":{"list":[1,"two",{"three":null}]}})");
  EXPECT_EQ(member(outcome, "refuse"), R"({"rejected":"unknown setting: \"ö\" \\ <b>"})");
  EXPECT_EQ(member(outcome, "drop"), R"({"rejected":"the app did not answer"})");
}

TEST_F(WindowTest, TheNavigationHookDecidesWhatLoadsInTheWindow) {
  pages_["/links.html"] = page("text/html", R"(<script type="module" src="/ready.js"></script>
<a id="out" href="https://example.org/elsewhere">out</a> <a id="mail" href="mailto:someone@example.org">mail</a>
<a id="in" href="/second.html">in</a> <a id="blank" href="/third.html" target="_blank">blank</a>)");
  // The same links stand on the later pages, because the click on "blank" is made after the second
  // page has loaded.
  pages_["/second.html"] = pages_["/links.html"];
  pages_["/third.html"] = pages_["/links.html"];
  pages_["/ready.js"] =
      page("text/javascript", "window.__quorvelerInvoke('ready', { path: location.pathname });");

  std::vector<NavigationRequest> asked;
  std::vector<std::string> ready;
  auto click = [&](const std::string& id) {
    shell_.window("main")->evaluate("document.getElementById('" + id + "').click();");
  };
  WindowSpec s = shape("/links.html");
  // The hook's answer decides, and its record in `asked` is compared at the end. An address counts
  // as the app's own when it starts with the app's root.
  s.on_navigation = [&](const NavigationRequest& r) {
    asked.push_back(r);
    const bool ours = r.url.rfind(app_url("/"), 0) == 0;
    // A refused link loads no page, so no "ready" call follows to carry the test on. The hook
    // therefore makes the next click itself: out leads to mail, and mail to in.
    if (r.url == "https://example.org/elsewhere") click("mail");
    if (r.url.rfind("mailto:", 0) == 0) click("in");
    return ours ? NavigationDecision::load : NavigationDecision::refuse;
  };
  shell_.set_bridge_handler([&](BridgeCall call, BridgeReply reply) {
    reply.resolve("null");
    ready.push_back(member(call.args, "path"));
    // Each page that loads sets off the next step: the first clicks the outside link, the second
    // the link that wants a new window, and the third ends the run.
    if (ready.size() == 1) click("out");
    if (ready.size() == 2) click("blank");
    if (ready.size() == 3) shell_.request_exit(0);
  });
  ASSERT_EQ(run([&] { return open_window(s); }), 0);

  EXPECT_EQ(ready, (std::vector<std::string>{"/links.html", "/second.html", "/third.html"}))
      << "refused links leave the page where it is";
  std::vector<std::string> seen;
  for (const auto& r : asked)
    seen.push_back((r.kind == NavigationKind::new_window ? "new window " : "") + r.url);
  // The "blank" link is asked about twice, first as a new window and then as a load in the window
  // at hand, so five links and pages make six entries.
  const std::vector<std::string> expected = {
      app_url("/links.html"),  "https://example.org/elsewhere",        "mailto:someone@example.org",
      app_url("/second.html"), "new window " + app_url("/third.html"), app_url("/third.html"),
  };
  EXPECT_EQ(seen, expected);
}

// Runs the probe program (the app, started on `data`), and gives what it
// printed.
std::string run_probe(const std::string& data, const std::string& value, const TempDir& tmp) {
  // The value is part of the file's name, so the output of one start does not overwrite that of
  // another.
  const std::string out = tmp.path("probe-" + value + ".txt");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Descriptor 1 is the probe's standard output. Its standard error is left alone, so its messages
  // appear in the test's own output.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // posix_spawn() takes pointers to writable text, so the arguments are copied into strings that
  // live until the call is over.
  std::string program = QVL_SHELL_PROBE;
  std::string data_arg = data;
  std::string value_arg = value;
  char* argv[] = {program.data(), data_arg.data(), value_arg.data(), nullptr};
  pid_t pid = 0;
  EXPECT_EQ(::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // The probe ends with 2 on wrong arguments and 3 when its page did not report in time, and both
  // fail here. Having waited for it also means that two starts do not overlap on the same data.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the probe's status " << status;
  return read_text(out);
}

TEST_F(WindowTest, LocalStorageSurvivesTheAppEndingAndStartingAgain) {
  TempDir tmp;
  // This only names the folder. The first start has to make it, so the mode checked below is the
  // one the app chose.
  const std::string data = tmp.path("webview");
  // Each start reads the value, writes its own and quits the moment the
  // write has returned to the page.
  EXPECT_EQ(run_probe(data, "first", tmp), "stored before: (none)\n");
  // The second start can know "first" only from disk, since the process that wrote it has ended.
  EXPECT_EQ(run_probe(data, "second", tmp), "stored before: first\n");
  struct stat st {};
  ASSERT_EQ(::stat(data.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u) << "the web view's data are the user's alone";
}

TEST_F(WindowTest, ACloseRequestIsTheAppsToDecide) {
  pages_["/index.html"] = page("text/html", "<p>hello</p>");
  std::vector<std::optional<int>> exit_asked;
  int exiting = 0;
  std::vector<std::string> steps;
  RunEvents events;
  // A request without a code comes from the last window closing and is cancelled by the false
  // below. The signal is posted, not sent from here, so it arrives after this request has been
  // decided.
  events.exit_requested = [&](std::optional<int> code) {
    exit_asked.push_back(code);
    // Stays in the menu bar when the window closes; a termination signal,
    // as a session's log-out sends, then asks for the exit with code 0.
    if (!code) shell_.post([] { ::kill(::getpid(), SIGTERM); });
    return code.has_value();
  };
  events.exiting = [&] { ++exiting; };
  shell_.set_run_events(events);
  WindowSpec s = shape("/index.html");
  // Created hidden, so the first step can show that a window does not appear until it is asked to.
  s.visible = false;

  bool keep = true;
  std::thread::id main_thread;
  // Asks for the close as the window manager's button does, so the request goes through the close
  // handler and does not destroy the window outright.
  auto close_window = [&] { gtk_window_close(GTK_WINDOW(shell_.window_widget("main"))); };
  const int code = run([&] {
    main_thread = std::this_thread::get_id();
    auto created = shell_.create_window(s);
    if (!created.ok()) return Status(created.error());
    Window* w = *created;
    steps.push_back(w->visible() ? "visible at start" : "hidden at start");
    // The first request hides the window, clears `keep` and answers keep. The background thread
    // then has it shown and closed again, and this time the handler lets it go, which leads on to
    // the exit request without a code.
    w->set_close_handler([&] {
      steps.push_back(keep ? "close kept" : "close let through");
      if (!keep) return CloseDecision::close;
      shell_.window("main")->hide();
      keep = false;
      // A background thread brings it back, through the loop.
      std::thread([&] {
        shell_.post([&] {
          // The step is noted only on the right thread, so work run elsewhere would leave a gap in
          // the list compared below.
          if (std::this_thread::get_id() == main_thread) steps.push_back("posted work on the main thread");
          shell_.window("main")->show();
          steps.push_back(shell_.window("main")->visible() ? "shown again" : "still hidden");
          close_window();
        });
      }).detach();
      return CloseDecision::keep;
    });
    w->show();
    w->focus();
    close_window();
    return Status{};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(steps,
            (std::vector<std::string>{"hidden at start", "close kept", "posted work on the main thread",
                                      "shown again", "close let through"}));
  // First the last window's request, which has no code, and then the signal's, with 0. A third
  // entry would mean that one of them was asked twice.
  EXPECT_EQ(exit_asked, (std::vector<std::optional<int>>{std::nullopt, 0}));
  EXPECT_EQ(exiting, 1);
}

// A small PNG drawn with cairo.
Bytes tiny_png() {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 16, 16);
  cairo_t* cr = cairo_create(s);
  cairo_set_source_rgb(cr, 0.13, 0.9, 0.78);
  cairo_paint(cr);
  cairo_destroy(cr);
  Bytes out;
  // cairo hands over the file in pieces, so the callback appends each one to the bytes collected
  // so far.
  cairo_surface_write_to_png_stream(
      s,
      [](void* o, const unsigned char* d, unsigned int n) {
        auto* b = static_cast<Bytes*>(o);
        b->insert(b->end(), d, d + n);
        return CAIRO_STATUS_SUCCESS;
      },
      &out);
  cairo_surface_destroy(s);
  return out;
}

// The list is a new one and is freed here, but the items belong to the menu, so the pointers are
// good only as long as the menu keeps them.
std::vector<GtkWidget*> menu_items(GtkWidget* menu) {
  std::vector<GtkWidget*> out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(menu));
  for (GList* l = children; l; l = l->next) out.push_back(GTK_WIDGET(l->data));
  g_list_free(children);
  return out;
}

TEST_F(WindowTest, TheMenuReportsChoicesAndShowsTheAppsMarks) {
  std::vector<std::string> events;
  const Bytes icon = tiny_png();
  const std::string icon_file = data_.path("tray.png");
  struct Seen {
    std::vector<std::string> labels;
    std::vector<bool> checked, sensitive;
  } before, after;
  // Adds one entry per item to all three lists, so an index means the same item in each. An item
  // that cannot carry a mark counts as unchecked.
  auto look = [&](Seen& seen) {
    for (GtkWidget* item : menu_items(shell_.tray_menu())) {
      seen.labels.push_back(GTK_IS_SEPARATOR_MENU_ITEM(item) ? "-"
                                                             : gtk_menu_item_get_label(GTK_MENU_ITEM(item)));
      seen.checked.push_back(GTK_IS_CHECK_MENU_ITEM(item) &&
                             gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
      seen.sensitive.push_back(gtk_widget_get_sensitive(item));
    }
  };
  const int code = run([&] {
    TraySpec shape;
    shape.id = "main";
    shape.title = "Quorveler";
    shape.icon_png = icon;
    shape.icon_file = icon_file;
    // The two flags at the end of an item are whether it can be chosen and whether it is marked,
    // as the first look at the menu confirms. The separator has no id, so it cannot be addressed
    // later.
    shape.menu = {
        {"status", MenuItemKind::plain, "Node: starting…", false, false},
        {"", MenuItemKind::separator, "", true, false},
        {"open", MenuItemKind::plain, "Open Quorveler", true, false},
        {"keep_bg", MenuItemKind::check, "Keep running in background", true, true},
        {"quit", MenuItemKind::plain, "Quit Quorveler (stops the node)", true, false},
    };
    shape.on_menu = [&](const std::string& id) { events.push_back(id); };
    auto tray = shell_.create_tray(shape);
    if (!tray.ok()) return Status(tray.error());
    look(before);
    auto items = menu_items(shell_.tray_menu());
    gtk_menu_item_activate(GTK_MENU_ITEM(items[2]));  // open
    gtk_menu_item_activate(GTK_MENU_ITEM(items[3]));  // keep_bg: reported, mark unchanged
    Tray* t = shell_.tray("main");
    // GTK activates a check item when its mark is changed from code as well. The shell has to tell
    // this from a click, or "keep_bg" would be reported twice.
    EXPECT_TRUE(t->set_checked("keep_bg", false));  // no event
    EXPECT_TRUE(t->set_label("status", "Node: in sync · height 100 · 2 peers"));
    EXPECT_TRUE(t->set_enabled("open", false));
    EXPECT_FALSE(t->set_checked("open", true)) << "a plain item has no mark";
    EXPECT_FALSE(t->set_label("", "x")) << "separators have no id";
    EXPECT_FALSE(t->set_label("nope", "x"));
    t->set_title("Quorveler\nNode: in sync");
    look(after);
    // Asked for while the set-up is still running, before the loop turns, and run() must still end
    // with this code.
    shell_.request_exit(0);
    return Status{};
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(events, (std::vector<std::string>{"open", "keep_bg"}));
  EXPECT_EQ(before.labels,
            (std::vector<std::string>{"Node: starting…", "-", "Open Quorveler", "Keep running in background",
                                      "Quit Quorveler (stops the node)"}));
  EXPECT_EQ(before.checked, (std::vector<bool>{false, false, false, true, false}));
  EXPECT_EQ(before.sensitive, (std::vector<bool>{false, true, true, true, true}));
  EXPECT_EQ(after.labels[0], "Node: in sync · height 100 · 2 peers");
  EXPECT_EQ(after.checked, (std::vector<bool>{false, false, false, false, false}));
  EXPECT_EQ(after.sensitive, (std::vector<bool>{false, true, false, true, true}));
  // The file must hold the icon byte for byte. A std::string can carry the zero bytes of a PNG, so
  // reading it as text loses nothing.
  const std::string written = read_text(icon_file);
  EXPECT_EQ(Bytes(written.begin(), written.end()), icon);
}

TEST_F(WindowTest, TheDialogAnswersABackgroundThreadWithTheChosenButton) {
  const DialogSpec shape{"Become a testnet validator?",
                        "Quorveler will create a validator key on this computer.", "Become a validator",
                        "Cancel"};
  // Filled by posted tasks on the main thread and read after run() has returned, so it needs no
  // lock.
  std::vector<std::optional<std::string>> answers;
  std::string shown;
  // Starts out as a success, so the failure checked at the end can come only from the call in the
  // set-up.
  Result<DialogAnswer> on_main = DialogAnswer{};
  std::thread asker;
  // Each answer the thread gets is followed by the next response the test
  // gives: the confirming button, the other one, closing the dialog.
  const gint responses[] = {2, 1, GTK_RESPONSE_DELETE_EVENT};
  int next = 0;
  // Called every 20 ms and does nothing while no dialog is open or once the three responses are
  // spent. Response 2 should give "Become a validator", 1 "Cancel", and closing the dialog no
  // button.
  std::function<void()> respond = [&] {
    auto dialogs = shell_.open_dialogs();
    if (dialogs.empty() || next >= 3) return;
    GtkDialog* d = GTK_DIALOG(dialogs.front());
    if (next == 0) {
      gchar *text = nullptr, *secondary = nullptr;
      // GTK returns copies of both texts, which is why they are freed once `shown` has been put
      // together.
      g_object_get(d, "text", &text, "secondary-text", &secondary, nullptr);
      GtkWidget* confirm = gtk_dialog_get_widget_for_response(d, 2);
      GtkWidget* cancel = gtk_dialog_get_widget_for_response(d, 1);
      shown = std::string(gtk_window_get_title(GTK_WINDOW(d))) + " | " + text + " | " + secondary + " | " +
              gtk_button_get_label(GTK_BUTTON(confirm)) + " | " + gtk_button_get_label(GTK_BUTTON(cancel));
      g_free(text);
      g_free(secondary);
    }
    gtk_dialog_response(d, responses[next++]);
  };
  guint ticker = 0;
  const int code = run([&] {
    // The set-up runs on the main thread, so this question must be refused at once. If it waited,
    // the loop that shows the dialog would never start.
    on_main = shell_.ask(shape);
    asker = std::thread([&] {
      for (int i = 0; i < 3; ++i) {
        auto a = shell_.ask(shape);
        // The answer is captured by value, because `a` is gone by the time the task runs. A failed
        // question is recorded as "failed", so it cannot pass for a dialog that was closed without
        // a choice.
        shell_.post([&, a] { answers.push_back(a.ok() ? a->button : std::optional<std::string>("failed")); });
      }
      // Posted by the same thread after its three answers, and the queue keeps that order, so the
      // exit comes when they have all been added.
      shell_.post([&] { shell_.request_exit(0); });
    });
    ticker = g_timeout_add(
        20,
        [](gpointer step) -> gboolean {
          (*static_cast<std::function<void()>*>(step))();
          return G_SOURCE_CONTINUE;
        },
        &respond);
    return Status{};
  });
  asker.join();
  // The ticker repeats for as long as it is installed and points at the local `respond`, so it
  // must be removed before the test returns.
  g_source_remove(ticker);
  EXPECT_EQ(code, 0);
  ASSERT_FALSE(on_main.ok());
  EXPECT_EQ(on_main.error().message(), "a dialog cannot be waited for on the main thread");
  EXPECT_EQ(
      shown,
      "Become a testnet validator? | Become a testnet validator? | Quorveler will create a validator key on "
      "this computer. | Become a validator | Cancel");
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{"Become a validator", "Cancel", std::nullopt}));
}

}  // namespace
}  // namespace qvl::shell::gtk
