/*
 * Puts one WebKit view in one GTK window and carries traffic between its page and the shell.
 * build() does the steps that can fail first, then makes the context, the scripts, the view and
 * the window, and starts the load last. After that WebKit and GTK call the static handlers: scheme
 * requests go to the shell's serve(), page messages to its deliver() with a reply that may come
 * later, and navigations to the window's own handler. Evaluations and snapshots give WebKit a
 * heap-allocated request, which the completion callback takes back and frees. When GTK destroys
 * the window, window_ and view_ become null together, so the public methods test them before use.
 */
#include "desktop/src/shell/gtk/web_window.h"

#include <cairo.h>

#include <optional>
#include <system_error>
#include <thread>

#include "desktop/src/shell/gtk/bridge_scripts.h"
#include "desktop/src/shell/gtk/gtk_shell.h"

namespace qvl::shell::gtk {

namespace fs = std::filesystem;

namespace {

// The web view's folders, private to the user.
Status make_private_folder(const fs::path& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  // A separate step, because create_directories applies the umask to new folders and leaves the
  // mode of an existing one alone. Replacing the mode gives 0700 in both cases; parent folders
  // created on the way are not changed.
  if (!ec) fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec)
    return fail(ErrorCode::io, "cannot create the web view's folder {}: {}", dir.string(), ec.message());
  return {};
}

// Whether the process's locale names no language (C or POSIX: a shell or
// a service started without LANG). WebKit then formats numbers without
// grouping (1000 QVLR where a browser, and the page in one, writes 1,000
// QVLR), so the web view gets en-US, as browsers do.
bool without_language() {
  // GLib lists the names in order of preference and ends the list with C, so C alone proves
  // nothing and the other names decide. With LANG=de_DE.UTF-8 the first name already returns
  // false; with C.UTF-8 the whole list passes and the result is true.
  for (const char* const* n = g_get_language_names(); *n; ++n) {
    const std::string_view name = *n;
    if (name != "C" && name != "POSIX" && !name.starts_with("C.")) return false;
  }
  return true;
}

// A null `world` puts the script among the page's own scripts; a name puts it in an isolated world
// that shares the DOM but not the JavaScript variables. Document start means it runs before the
// page's own scripts.
void add_script(WebKitUserContentManager* content, std::string_view source,
                WebKitUserContentInjectedFrames frames, const char* world) {
  // A string_view need not end in a zero byte, which the C functions below require.
  const std::string text(source);
  WebKitUserScript* script =
      world ? webkit_user_script_new_for_world(
                  text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world, nullptr, nullptr)
            : webkit_user_script_new(text.c_str(), frames, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                     nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
}

// On success the caller owns one reference to the image and must release it.
Result<GdkPixbuf*> pixbuf_of(const Bytes& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  GError* error = nullptr;
  // Closing tells the loader that no more data comes, so a PNG cut short fails here even if the
  // write succeeded.
  const bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
                  gdk_pixbuf_loader_close(loader, &error);
  GdkPixbuf* pixbuf = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  // The loader owns the image it returns; without a reference of our own it would go with the
  // loader below.
  if (pixbuf) g_object_ref(pixbuf);
  // No error is asked for here, so the reason already stored by the failed call is kept for the
  // message.
  if (!ok) gdk_pixbuf_loader_close(loader, nullptr);
  g_object_unref(loader);
  if (!pixbuf) {
    std::string reason = error ? error->message : "no image";
    if (error) g_error_free(error);
    return fail("the window's icon cannot be read: {}", reason);
  }
  return pixbuf;
}

// The body is copied into the GBytes because WebKit reads the stream after this function has
// returned, when `answer` may be gone. The references dropped at the end are only the local ones;
// WebKit holds its own for as long as it reads.
void finish_request(WebKitURISchemeRequest* request, const SchemeResponse& answer) {
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type also as a header: what a page's fetch() reads from the
  // response's headers (the wallet module compiles as it arrives only when
  // it sees application/wasm there).
  if (!answer.content_type.empty()) {
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    soup_message_headers_append(headers, "Content-Type", answer.content_type.c_str());
  }
  for (const auto& [name, value] : answer.headers)
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// A string property of a message object, or nothing.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<std::string> out;
  // The type is tested first because conversion would accept anything: a missing property reads as
  // undefined and would become the text "undefined" instead of nothing.
  if (jsc_value_is_string(value)) {
    char* text = jsc_value_to_string(value);
    out = text;
    g_free(text);
  }
  g_object_unref(value);
  return out;
}

std::optional<bool> boolean_property(JSCValue* object, const char* name) {
  JSCValue* value = jsc_value_object_get_property(object, name);
  std::optional<bool> out;
  if (jsc_value_is_boolean(value)) out = jsc_value_to_boolean(value);
  g_object_unref(value);
  return out;
}

// One page call's reply object, answered on the main thread. When the last
// reference goes on another thread (an answer dropped because the app is
// ending) the WebKit objects are left to the process's exit: they may only
// be touched on the main thread.
class PendingReply {
 public:
  // Must be constructed on the main thread, since the constructing thread is remembered as the
  // main one. The references taken here keep the reply and its context alive after the signal
  // handler returns.
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context, Shell::Poster post)
      : reply_(webkit_script_message_reply_ref(reply)),
        context_(JSC_CONTEXT(g_object_ref(context))),
        main_(std::this_thread::get_id()),
        post_(std::move(post)) {}
  ~PendingReply() {
    if (std::this_thread::get_id() != main_) return;
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  // A copy would release the same two references a second time.
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // May be called on any thread. Off the main thread the answer is posted, and the lambda's shared
  // pointer keeps the reply alive until the post has run.
  static void send(const std::shared_ptr<PendingReply>& self, BridgeAnswer answer) {
    if (std::this_thread::get_id() == self->main_) {
      self->finish(answer);
      return;
    }
    self->post_([self, answer = std::move(answer)] { self->finish(answer); });
  }

 private:
  void finish(const BridgeAnswer& answer) {
    // The page's postMessage() returned a promise: a good answer resolves it with the text as a
    // JavaScript string, not parsed, and a failed one rejects it with the text as the error's
    // message.
    if (answer.ok) {
      JSCValue* value = jsc_value_new_string(context_, answer.text.c_str());
      webkit_script_message_reply_return_value(reply_, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(reply_, answer.text.c_str());
    }
  }

  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
  std::thread::id main_;
  Shell::Poster post_;
};

// Carries the callback through WebKit's untyped data pointer: evaluate() allocates it,
// on_evaluated() frees it.
struct EvalRequest {
  Window::EvalDone done;
};

// Ownership is taken before anything else, so the request is freed on each way out. A script that
// throws arrives here as a null value with the exception's message in `error`.
void on_evaluated(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<EvalRequest> request(static_cast<EvalRequest*>(data));
  GError* error = nullptr;
  JSCValue* value =
      webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!value) {
    std::string reason = error ? error->message : "the script failed";
    if (error) g_error_free(error);
    if (request->done) request->done(fail("{}", reason));
    return;
  }
  // The caller gets JSON text, so a returned string hi arrives with its quotes, four characters in
  // all. A value for which JSON gives no text is reported as null.
  char* json = jsc_value_to_json(value, 0);
  std::string text = json ? json : "null";
  g_free(json);
  g_object_unref(value);
  if (request->done) request->done(std::move(text));
}

// Same ownership as EvalRequest, but `done` is called without a test for being empty, so a
// snapshot needs a real callback.
struct SnapshotRequest {
  std::function<void(Result<Bytes>)> done;
};

// Cairo hands over the PNG in consecutive pieces, so each one is appended to what is already
// there.
cairo_status_t append_png(void* out, const unsigned char* data, unsigned int length) {
  auto* bytes = static_cast<Bytes*>(out);
  bytes->insert(bytes->end(), data, data + length);
  return CAIRO_STATUS_SUCCESS;
}

void on_snapshot(GObject* source, GAsyncResult* result, gpointer data) noexcept {
  std::unique_ptr<SnapshotRequest> request(static_cast<SnapshotRequest*>(data));
  GError* error = nullptr;
  cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (!surface) {
    std::string reason = error ? error->message : "no image";
    if (error) g_error_free(error);
    request->done(fail("cannot take a snapshot of the window: {}", reason));
    return;
  }
  Bytes png;
  // The encoding is complete when this returns, so the surface can be released before the status
  // is looked at, once for both outcomes.
  const cairo_status_t status = cairo_surface_write_to_png_stream(surface, &append_png, &png);
  cairo_surface_destroy(surface);
  if (status != CAIRO_STATUS_SUCCESS) {
    request->done(fail("cannot encode the snapshot: {}", cairo_status_to_string(status)));
    return;
  }
  request->done(std::move(png));
}

}  // namespace

// Only stores its arguments. The GTK and WebKit objects are made in build(), which can report a
// failure where a constructor cannot.
WebWindow::WebWindow(GtkShell& shell, std::string label, NavigationHandler on_navigation)
    : shell_(shell), label_(std::move(label)), on_navigation_(std::move(on_navigation)) {}

// The window lives on the heap from the start because build() registers its address with the
// signals; moving the unique_ptr leaves that address unchanged. If build() fails, the destructor
// releases whatever was made so far.
Result<std::unique_ptr<WebWindow>> WebWindow::create(GtkShell& shell, WindowSpec shape) {
  std::unique_ptr<WebWindow> w(new WebWindow(shell, shape.label, std::move(shape.on_navigation)));
  QVL_TRY(w->build(shape));
  return w;
}

Status WebWindow::build(const WindowSpec& shape) {
  // An empty folder would turn the cache path below into plain "cache", relative to whatever
  // folder the process runs in.
  if (shape.data_dir.empty()) return fail("the window has no folder for its website data");
  const fs::path cache = shape.data_dir / "cache";
  QVL_TRY(make_private_folder(shape.data_dir));
  QVL_TRY(make_private_folder(cache));
  GdkPixbuf* icon = nullptr;
  // Decoded before any WebKit or GTK object exists, so a bad image ends the build early. From here
  // to its unref below the reference is ours, and no return may come between.
  if (!shape.icon_png.empty()) {
    QVL_ASSIGN(icon, pixbuf_of(shape.icon_png));
  }

  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", shape.data_dir.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context_ = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The pages come from the app itself: no cache of earlier pages is needed,
  // and the web process keeps less memory.
  webkit_web_context_set_cache_model(context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  if (without_language()) {
    const char* const languages[] = {"en-US", nullptr};
    webkit_web_context_set_preferred_languages(context_, languages);
  }
  const std::string scheme(kAppScheme);
  // The handler's data is the shell and not this window, so the shell must outlive the requests of
  // this context.
  webkit_web_context_register_uri_scheme(context_, scheme.c_str(), &WebWindow::on_scheme_request, &shell_,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  // Secure keeps the scheme from counting as insecure content; CORS-enabled lets pages make
  // cross-origin requests to it, under the usual CORS checks.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

  content_ = webkit_user_content_manager_new();
  // The handler exists only in the bridge world. Scripts in the page's own world do not find it
  // and need the relay script, which is added to that same world below.
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, kBridgeHandler,
                                                                         kBridgeWorld);
  // The part after the colons limits the signal to messages for this one handler.
  const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
  g_signal_connect(content_, signal.c_str(), G_CALLBACK(&WebWindow::on_bridge_message), this);
  add_script(content_, kRelayScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, kBridgeWorld);
  // Unlike the relay, this one runs in the page's own world, where the page can use what it
  // defines. Both go into all frames, while the init script below goes into the top frame only.
  add_script(content_, kInvokeScript, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, nullptr);
  if (!shape.init_script.empty())
    add_script(content_, shape.init_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, nullptr);

  // The context and the content manager can only be given at construction. The view starts with a
  // floating reference, which the window takes when the view is added to it.
  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  g_signal_connect(view_, "decide-policy", G_CALLBACK(&WebWindow::on_decide_policy), this);

  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), shape.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), shape.size.width, shape.size.height);
  // Only the minimum size is flagged as set, so GTK ignores the zeros in the other fields.
  GdkGeometry hints{};
  hints.min_width = shape.min_size.width;
  hints.min_height = shape.min_size.height;
  gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &hints, GDK_HINT_MIN_SIZE);
  // The themed name is what the desktop's launcher and the .desktop entry
  // use too; the built-in image only stands in where the app is not
  // installed.
  if (!shape.icon_name.empty()) gtk_window_set_icon_name(GTK_WINDOW(window_), shape.icon_name.c_str());
  if (icon) {
    if (shape.icon_name.empty() || !gtk_icon_theme_has_icon(gtk_icon_theme_get_default(), shape.icon_name.c_str()))
      gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Showing or presenting the window does not show its children; without this the window would
  // come up empty.
  gtk_widget_show(GTK_WIDGET(view_));
  g_signal_connect(window_, "delete-event", G_CALLBACK(&WebWindow::on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(&WebWindow::on_destroy), this);
  // Loading comes last so that the first page already meets the scheme, the scripts and the
  // handlers. A window that starts hidden loads its page too.
  webkit_web_view_load_uri(view_, shape.url.c_str());
  if (shape.visible) gtk_window_present(GTK_WINDOW(window_));
  return {};
}

// Handlers go before the widget: otherwise gtk_widget_destroy() would run on_destroy() and report
// a window to the shell that is already being deleted. If GTK destroyed the window earlier,
// window_ is null and only the content manager and the context are left to release. The null tests
// also cover a build() that failed early.
WebWindow::~WebWindow() {
  if (window_) {
    g_signal_handlers_disconnect_by_data(window_, this);
    g_signal_handlers_disconnect_by_data(view_, this);
    gtk_widget_destroy(window_);
  }
  if (content_) {
    g_signal_handlers_disconnect_by_data(content_, this);
    g_object_unref(content_);
  }
  if (context_) g_object_unref(context_);
}

void WebWindow::show() {
  if (window_) gtk_widget_show(window_);
}

void WebWindow::unminimize() {
  if (window_) gtk_window_deiconify(GTK_WINDOW(window_));
}

void WebWindow::focus() {
  // Presenting also shows a hidden window, so focus() works after hide() without a call to show().
  if (window_) gtk_window_present(GTK_WINDOW(window_));
}

void WebWindow::hide() {
  if (window_) gtk_widget_hide(window_);
}

bool WebWindow::visible() const { return window_ && gtk_widget_get_visible(window_); }

void WebWindow::load(const std::string& url) {
  if (view_) webkit_web_view_load_uri(view_, url.c_str());
}

std::string WebWindow::url() const {
  const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
  return uri ? uri : "";
}

// `body` is the body of an async function, not an expression: "return 1 + 1" yields "2", while "1
// + 1" yields no value. It may use await, and `done` then runs after the promise settles. If the
// window is gone, `done` is called before this returns.
void WebWindow::evaluate(const std::string& body, EvalDone done) {
  if (!view_) {
    if (done) done(fail("the window is gone"));
    return;
  }
  auto* request = new EvalRequest{std::move(done)};
  // The four nulls are the arguments, the script world (so the page's own), the source address and
  // the cancellable. The request belongs to on_evaluated() from here on.
  webkit_web_view_call_async_javascript_function(view_, body.c_str(), static_cast<gssize>(body.size()),
                                                 nullptr, nullptr, nullptr, nullptr, &on_evaluated, request);
}

// Captures the part of the page now in view, not the whole document. As in evaluate(), a missing
// view is reported through `done` at once.
void WebWindow::snapshot_png(std::function<void(Result<Bytes>)> done) {
  if (!view_) {
    done(fail("the window is gone"));
    return;
  }
  auto* request = new SnapshotRequest{std::move(done)};
  webkit_web_view_get_snapshot(view_, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
                               &on_snapshot, request);
}

void WebWindow::on_scheme_request(WebKitURISchemeRequest* request, gpointer shell) noexcept {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  const char* host = parsed ? g_uri_get_host(parsed) : nullptr;
  // Compared before the parsed address is released, because `host` points into it. An address that
  // does not parse, or has no host, counts as foreign and is answered as not found.
  const bool ours = host && kAppHost == host;
  if (parsed) g_uri_unref(parsed);
  if (!ours) {
    finish_request(request, Shell::not_found());
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  // An empty path becomes "/" and a missing method GET, so serve() gets a value for both.
  SchemeRequest asked{uri, path && *path ? path : "/", method ? method : "GET", {}};
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    SoupMessageHeadersIter it;
    soup_message_headers_iter_init(&it, headers);
    const char *name = nullptr, *value = nullptr;
    while (soup_message_headers_iter_next(&it, &name, &value)) asked.headers.emplace_back(name, value);
  }
  finish_request(request, static_cast<GtkShell*>(shell)->serve(asked));
}

// Returning TRUE tells WebKit that the reply is taken care of, even if it comes later; `pending`
// holds the reply object until then.
gboolean WebWindow::on_bridge_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self_data) noexcept {
  auto* self = static_cast<WebWindow*>(self_data);
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(message), self->shell_.poster());
  BridgeReply answer([pending](BridgeAnswer a) { PendingReply::send(pending, std::move(a)); });
  // The relay always sends these four; anything else did not come from it.
  std::optional<std::string> command, args, origin;
  std::optional<bool> top;
  if (jsc_value_is_object(message)) {
    command = string_property(message, "command");
    args = string_property(message, "args");
    origin = string_property(message, "origin");
    top = boolean_property(message, "top");
  }
  // These test whether a value is present, not what it is: empty strings and a `top` of false are
  // well-formed.
  if (!command || !args || !origin || !top) {
    answer.reject("a malformed call from the page");
    return TRUE;
  }
  // The label comes from this window and not from the message, so a page cannot give another
  // window's label.
  self->shell_.deliver(
      BridgeCall{self->label_, std::move(*command), std::move(*args), *top, std::move(*origin)},
      std::move(answer));
  return TRUE;
}

// Response decisions are left to WebKit's default by returning FALSE; they are also not navigation
// decisions, so the cast below would be wrong for them. TRUE means the decision was made here.
gboolean WebWindow::on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self_data) noexcept {
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* self = static_cast<WebWindow*>(self_data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const NavigationRequest request{uri ? uri : "", type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION
                                                      ? NavigationKind::new_window
                                                      : NavigationKind::navigate};
  const NavigationDecision verdict =
      self->on_navigation_ ? self->on_navigation_(request) : NavigationDecision::load;
  // Tested first, so that a refused new window is not loaded into this one either.
  if (verdict == NavigationDecision::refuse) {
    webkit_policy_decision_ignore(decision);
  } else if (request.kind == NavigationKind::new_window) {
    // One window: a page that asks for another is shown in this one.
    webkit_policy_decision_ignore(decision);
    // This load is a navigation of its own, so the handler is asked again about the same address,
    // now with the kind navigate.
    webkit_web_view_load_uri(view, request.url.c_str());
  } else {
    webkit_policy_decision_use(decision);
  }
  return TRUE;
}

// TRUE stops GTK's default, which destroys the window. With no close handler set the window
// closes, and on_destroy() follows.
gboolean WebWindow::on_delete(GtkWidget*, GdkEvent*, gpointer self_data) noexcept {
  auto* self = static_cast<WebWindow*>(self_data);
  const bool keep = self->on_close_ && self->on_close_() == CloseDecision::keep;
  return keep ? TRUE : FALSE;
}

void WebWindow::on_destroy(GtkWidget*, gpointer self_data) noexcept {
  auto* self = static_cast<WebWindow*>(self_data);
  // The view can outlive this moment if something else holds it, so its signals must stop pointing
  // at `self`. The two pointers are cleared before the shell is told, because the destructor it
  // may run would otherwise destroy the window again.
  g_signal_handlers_disconnect_by_data(self->view_, self);
  self->window_ = nullptr;
  self->view_ = nullptr;
  // May free `self`.
  self->shell_.window_destroyed(self);
}

}  // namespace qvl::shell::gtk
